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

#include "quarn_test/child.h"

extern char** environ;

namespace qox_test {

// Path of a helper program built beside the tests.
inline std::string tool_path(const char* name) {
    const char* dir = std::getenv("QUARN_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/platform/" + name;
}

// A child process whose standard output the test reads line by line.
using Child = quarn_test::ChildProcess;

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
