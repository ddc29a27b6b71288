// The hostile local user of process tests: quarn-test-hs-flood (see
// tests/support/hs_flood.cc) run as another user, its one line of output
// read back. Needs root (it changes user before it runs the program).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarn_test/harness.h"

namespace quarn_test {

class HsFlood {
public:
    // Run `args` (after the program's name) as `user`; its output goes to
    // `out_file`.
    HsFlood(const char* user, const std::vector<std::string>& args, const std::string& out_file) : out_(out_file) {
        struct passwd* pw = getpwnam(user);
        if (pw) start(pw->pw_uid, pw->pw_gid, args);
    }
    // Run `args` as user and group `uid` (which need not have a name).
    HsFlood(uid_t uid, const std::vector<std::string>& args, const std::string& out_file) : out_(out_file) {
        start(uid, static_cast<gid_t>(uid), args);
    }
    ~HsFlood() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            reap();
        }
    }
    HsFlood(const HsFlood&) = delete;
    HsFlood& operator=(const HsFlood&) = delete;

    bool started() const { return pid_ > 0; }
    // What it printed so far.
    std::string output() const {
        std::string s;
        if (FILE* f = fopen(out_.c_str(), "r")) {
            char buf[512];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
            fclose(f);
        }
        return s;
    }
    // Ask it to end (SIGTERM) and wait; its exit status (-1: not started or
    // killed by a signal).
    int stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        return reap();
    }

private:
    void start(uid_t uid, gid_t gid, const std::vector<std::string>& args) {
        const std::string prog = reachable_binary("tests/support/quarn-test-hs-flood");
        std::vector<std::string> full{prog};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : full) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0 || dup2(out, 1) < 0) _exit(120);
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
                _exit(121);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    int reap() {
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::string out_;
    pid_t pid_ = -1;
};

// The figures of a "guess" run's line (all -1 when there is none).
struct HsGuesses {
    long attempts = -1, ran = -1, refused = -1;
    double seconds = -1;
};

// The count after `word` in a flood's output ("held 100", "greeted 3",
// "junk 5000"); -1 when there is none.
inline long flood_count(const std::string& out, const std::string& word) {
    size_t at = out.find(word + " ");
    if (at == std::string::npos || (at > 0 && out[at - 1] != '\n')) return -1;
    return strtol(out.c_str() + at + word.size() + 1, nullptr, 10);
}

inline HsGuesses parse_guesses(const std::string& out) {
    HsGuesses g;
    if (sscanf(out.c_str(), "attempts %ld ran %ld refused %ld seconds %lf", &g.attempts, &g.ran, &g.refused,
               &g.seconds) != 4)
        g = HsGuesses{};
    return g;
}

}  // namespace quarn_test
