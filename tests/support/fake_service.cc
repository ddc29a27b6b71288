// A stand-in for the daemons a host agent starts (quarnns, quarnos,
// quarns3): linked into a sysroot under their names, it records how it was
// started and then follows a scenario.
//
// Under "<QUARN_SYSROOT>/fake/", with <id> the -i argument:
//   <id>.args      its arguments, one a line (argv[0] first), rewritten at
//                  every start
//   <id>.fds       the descriptors it found open, one a line
//   <id>.runs      one line "<pid>" appended per start
//   <id>.scenario  read at start (first word; missing: "sleep"):
//                    exit N    end at once with status N
//                    signal N  kill itself with signal N
//                    sleep     wait for SIGTERM, then exit 0
// Like the real daemons it keeps its pid in "/var/run/quarn/%016llx.pid"
// (under QUARN_SYSROOT) while it sleeps, and removes it when it ends.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const char* root = getenv("QUARN_SYSROOT");
    std::string dir = std::string(root ? root : "") + "/fake/";
    std::string id = "unknown";
    for (int i = 1; i + 1 < argc; i++)
        if (!strcmp(argv[i], "-i")) id = argv[i + 1];
    // Descriptors first, before this program opens any of its own.
    std::vector<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = atoi(e->d_name);
            if (fd != own) fds.push_back(fd);
        }
        closedir(d);
    }
    {
        std::ofstream a(dir + id + ".args.tmp", std::ios::trunc);
        for (int i = 0; i < argc; i++) a << argv[i] << "\n";
        std::ofstream f(dir + id + ".fds", std::ios::trunc);
        for (int fd : fds) f << fd << "\n";
    }
    rename((dir + id + ".args.tmp").c_str(), (dir + id + ".args").c_str());
    {
        std::ofstream r(dir + id + ".runs", std::ios::app);
        r << getpid() << "\n";
    }
    std::string what = "sleep";
    long n = 0;
    {
        std::ifstream s(dir + id + ".scenario");
        s >> what >> n;
        if (what.empty()) what = "sleep";
    }
    if (what == "exit") return static_cast<int>(n);
    if (what == "signal") {
        signal(static_cast<int>(n), SIG_DFL);
        kill(getpid(), static_cast<int>(n));
        pause();
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    char pid_name[64];
    snprintf(pid_name, sizeof pid_name, "/var/run/quarn/%016llx.pid", strtoull(id.c_str(), nullptr, 16));
    std::string pid_file = std::string(root ? root : "") + pid_name;
    {
        std::ofstream p(pid_file, std::ios::trunc);
        p << getpid();
    }
    int sig = 0;
    sigwait(&set, &sig);
    unlink(pid_file.c_str());
    return 0;
}
