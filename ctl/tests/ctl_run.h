// Running quarn-ctl (or another program of the build tree) as a child
// process: arguments, standard input text, extra environment, optionally as
// another user; its exit status and both outputs come back.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quarn_test/harness.h"

namespace ctl_test {

struct CtlRun {
    int status = -1;    // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;                  // standard input (a file)
    std::vector<std::string> env;       // extra NAME=value
    const char* user = nullptr;         // run as this user
    const char* program = "ctl/quarn-ctl";   // by its path in the build tree
};

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Start the program (quarn-ctl) with `args`; its input and outputs are the files
// `base`.in, `base`.out and `base`.err. The pid.
inline pid_t spawn_ctl(const std::string& base, const std::vector<std::string>& args, const RunOptions& o) {
    {
        std::ofstream(base + ".in", std::ios::binary) << o.input;
    }
    // Another user may not reach the build tree: run a copy it reaches.
    std::string prog = o.user ? quarn_test::reachable_binary(o.program) : quarn_test::binary(o.program);
    uid_t uid = 0;
    gid_t gid = 0;
    if (o.user) {
        struct passwd* pw = getpwnam(o.user);
        if (pw) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        }
    }
    pid_t pid = fork();
    if (pid == 0) {
        int in = open((base + ".in").c_str(), O_RDONLY);
        int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto& e : o.env) putenv(const_cast<char*>(e.c_str()));
        if (o.user && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(120);
        std::vector<char*> argv{const_cast<char*>(prog.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

inline int wait_status(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

inline CtlRun finish(const std::string& base, pid_t pid) {
    CtlRun r;
    r.status = wait_status(pid);
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    return r;
}

inline std::string next_base(const std::string& dir) {
    static int runs = 0;
    return dir + "/ctl." + std::to_string(++runs);
}

// CtlRun to the end.
inline CtlRun run_ctl(const std::string& dir, const std::vector<std::string>& args, const RunOptions& o = {}) {
    std::string base = next_base(dir);
    return finish(base, spawn_ctl(base, args, o));
}

}  // namespace ctl_test
