// A helper program started by a test as a child process, whose standard
// output the test reads line by line (acknowledgements, progress) and which
// it may kill at any moment. Header-only: every test folder uses it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace quarn_test {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { kill_and_wait(); }

    // Start args[0] with args; standard error goes to `stderr_file` when one
    // is given (appended), else stays the test's.
    bool start(const std::vector<std::string>& args, const std::string& stderr_file = "") {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        if (!stderr_file.empty())
            posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0600);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int r = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (r != 0) {
            ::close(fds[0]);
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

    // Wait for the child to end; its wait status.
    int wait() {
        int st = 0;
        if (pid_ > 0) {
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        return st;
    }

    // SIGKILL, wait, then keep what the child had written before it died
    // (acknowledgements still in the pipe) in rest(). The wait status.
    int kill_and_wait() {
        signal(SIGKILL);
        const int st = wait();
        if (out_) {
            std::string s;
            while (read_line(&s)) rest_.push_back(s);
            fclose(out_);
            out_ = nullptr;
        }
        return st;
    }
    const std::vector<std::string>& rest() const { return rest_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    std::vector<std::string> rest_;
};

}  // namespace quarn_test
