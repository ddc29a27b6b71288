// Helpers for platform tests that start a tool from platform/tests/tools/
// as a child process and talk to it through its standard output, and that
// read files back with the system's own tools.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace qox_test {

// Path of a helper program built beside the tests.
inline std::string tool_path(const char* name) {
    const char* dir = std::getenv("QUARN_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/platform/" + name;
}

// A child process whose standard output the test reads line by line.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (out_) fclose(out_);
    }

    bool start(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int r = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (r != 0) {
            close(fds[0]);
            pid_ = -1;
            return false;
        }
        out_ = fdopen(fds[0], "r");
        return out_ != nullptr;
    }

    // Next line of the child's output without its newline; false at its end.
    bool read_line(std::string* line) {
        char buf[4096];
        if (!out_ || !fgets(buf, sizeof(buf), out_)) return false;
        *line = buf;
        if (!line->empty() && line->back() == '\n') line->pop_back();
        return true;
    }

    void signal(int signo) {
        if (pid_ > 0) ::kill(pid_, signo);
    }

    // Wait for the end; the wait status.
    int wait() {
        int st = 0;
        if (pid_ > 0) {
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        return st;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

// Run a shell command; its standard output and its exit status.
inline std::string run_command(const std::string& cmd, int* status) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) {
        *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    int st = pclose(f);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(s.substr(pos));
            break;
        }
        lines.push_back(s.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// A fresh temporary folder, removed with its contents at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qox-test-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d ? d : "/tmp";
    }
    ~TempDir() {
        int st;
        run_command("rm -rf '" + path_ + "'", &st);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace qox_test
