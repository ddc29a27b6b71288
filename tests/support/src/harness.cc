// The process-test harness (see quarn_test/harness.h).
#include "quarn_test/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "qox/paths.h"
#include "qox_auth.h"
#include "qox_quarn/stor_env.h"

// Gives process tests a private directory tree, free ports and child processes to run in it. A
// Sysroot creates the tree, points QUARN_SYSROOT at it and makes keys if asked; start then spawns
// a program there and returns a Daemon, which the test polls through its log, its port or its exit
// status. The waits go through eventually, and most of them also end when the child dies. On
// destruction the Sysroot kills its children, prints their logs if the test failed, and then
// removes the tree.
extern char** environ;

namespace quarn_test {

namespace fs = std::filesystem;

std::string build_dir() {
    if (const char* b = getenv("QUARN_BUILD_DIR")) return b;
    return QUARN_BUILD_DIR_DEFAULT;
}

std::string binary(const std::string& rel) { return build_dir() + "/" + rel; }

namespace {

// Puts `from` at `to`: a hard link when both lie on one file system (no
// copy of a large sanitized binary), else a copy; readable and, for
// programs, executable by everyone.
void place_file(const std::string& from, const std::string& to) {
    std::error_code ec;
    if (fs::exists(to, ec)) return;   // the build does not change while a test runs
    // Linking fails across file systems, among other cases, and the copy then takes over.
    if (link(from.c_str(), to.c_str()) != 0) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        EXPECT_FALSE(ec) << "copying " << from << " to " << to << ": " << ec.message();
    }
    // A hard link shares its inode with the build's file, so this sets the mode of that one too.
    chmod(to.c_str(), 0755);
}

// The reachable folder of this process: bin/, lib/quarn/ (the libraries the
// programs' run path "$ORIGIN/../lib/quarn" finds) and libexec/quarn/.
const std::string& reachable_root() {
    // The static initialiser runs once per process; later calls return the same folder.
    static const std::string root = [] {
        char tmpl[] = "/tmp/quarn-programs-XXXXXX";
        const char* d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr) << strerror(errno);
        if (!d) return std::string("/nonexistent");
        std::string r = d;
        // mkdtemp creates the folder with mode 0700, which would shut out programs running as
        // another user.
        chmod(r.c_str(), 0755);
        for (const char* sub : {"/bin", "/lib", "/lib/quarn", "/libexec", "/libexec/quarn"}) {
            fs::create_directories(r + sub);
            chmod((r + sub).c_str(), 0755);
        }
        for (const char* dir : {"/platform", "/auth", "/libexec/quarn"}) {
            // With the error code passed in, a folder missing from the build yields an empty loop
            // instead of an exception.
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(build_dir() + dir, ec)) {
                if (e.path().extension() != ".so") continue;
                std::string to = r + (std::string(dir) == "/libexec/quarn" ? "/libexec/quarn/" : "/lib/quarn/") +
                                 e.path().filename().string();
                place_file(e.path().string(), to);
            }
        }
        // The atexit handler cannot capture, so the path has to be static. It is constructed
        // before the handler is registered, so it is destroyed after the handler has run.
        static std::string remove_at_exit;
        remove_at_exit = r;
        atexit([] {
            std::error_code ec;
            fs::remove_all(remove_at_exit, ec);
        });
        return r;
    }();
    return root;
}

}  // namespace

// Only the file name is kept below bin/, so programs placed here need distinct names: the first
// file under a name stays.
std::string reachable_binary(const std::string& rel) {
    std::string to = reachable_root() + "/bin/" + fs::path(rel).filename().string();
    place_file(binary(rel), to);
    return to;
}

std::string reachable_modules() { return reachable_root() + "/libexec/quarn"; }

namespace {

// The ports handed out: the widest stretch of [10000, 65535] outside the
// kernel's ephemeral range.
void port_range(uint32_t* lo, uint32_t* hi) {
    // Ports in the ephemeral range could be taken by any outgoing connection between the choice
    // and the use. With 32768 to 60999 there are 22768 ports below it and 4536 above, so the
    // result is 10000 to 32767. These values also stand in when the proc file cannot be read.
    uint32_t eph_lo = 32768, eph_hi = 60999;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        unsigned a = 0, b = 0;
        if (fscanf(f, "%u %u", &a, &b) == 2 && a <= b) eph_lo = a, eph_hi = b;
        fclose(f);
    }
    const uint32_t below = eph_lo > 10000 ? eph_lo - 10000 : 0;
    const uint32_t above = eph_hi < 65535 ? 65535 - eph_hi : 0;
    // When neither side offers 1000 ports the whole stretch is used, ephemeral ports included.
    if (below < 1000 && above < 1000) {
        *lo = 10000, *hi = 65535;
    } else if (below >= above) {
        *lo = 10000, *hi = eph_lo - 1;
    } else {
        *lo = eph_hi + 1, *hi = 65535;
    }
}

// Tries a real bind and closes the socket again, so the answer holds for this moment and reserves
// nothing.
bool bindable(const std::string& ip, uint32_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1 &&
              bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

// Returns the first of n consecutive ports that can be bound on ip, or 0 when there are none. Test
// processes share a counter file, so that parallel runs walk through the range instead of picking
// the same ports.
uint16_t free_ports(int n, const std::string& ip) {
    uint32_t lo, hi;
    port_range(&lo, &hi);
    const uint32_t span = hi - lo + 1;
    if (n < 1 || static_cast<uint32_t>(n) > span) return 0;
    // The shared counter: the next offset into the range, under an flock.
    const std::string counter = (fs::temp_directory_path() / "quarn-test-ports").string();
    int fd = open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    // Without the lock the counter is neither read nor written, and the search starts at a random
    // offset.
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        fd = -1;
    }
    uint32_t next = 0;
    char buf[16] = {};
    if (fd >= 0 && pread(fd, buf, sizeof buf - 1, 0) > 0) {
        next = static_cast<uint32_t>(strtoul(buf, nullptr, 10));
    } else {
        uint32_t r = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) == 1) next = r;
    }
    uint16_t found = 0;
    for (uint32_t tries = 0; tries < span && !found; tries++) {
        // The start wraps around but a block never does. With the range 10000 to 32767, n = 3 and
        // next = 22767, the first port would be 32767 and the block would pass hi; next becomes
        // 22770, which wraps to 10002 for the following try.
        uint32_t first = lo + next % span;
        next = (next % span) + static_cast<uint32_t>(n);
        if (first + static_cast<uint32_t>(n) - 1 > hi) continue;
        bool ok = true;
        for (int k = 0; k < n && ok; k++) ok = bindable(ip, first + static_cast<uint32_t>(k));
        if (ok) found = static_cast<uint16_t>(first);
    }
    if (fd >= 0) {
        // Stores the offset behind the block just handed out: a block of 3 at offset 5 leaves 8
        // for the next caller.
        int len = snprintf(buf, sizeof buf, "%u", next % span);
        if (ftruncate(fd, 0) != 0 || pwrite(fd, buf, static_cast<size_t>(len), 0) != len) {
            // Another process starts from a random place: no harm.
        }
        close(fd);   // releases the lock
    }
    return found;
}

uint16_t free_port() { return free_ports(1); }

// The condition is tested before the clock, so it runs at least once even with a limit of zero.
// The limit is checked between calls and does not interrupt a slow condition.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

namespace {

// Whole file, decompressed when it is gzip (zlib reads plain files as they are).
std::string read_any(const std::string& path) {
    std::string out;
    gzFile f = gzopen(path.c_str(), "rb");
    // A file that cannot be opened reads as empty, which lets callers poll a log the child has not
    // created yet.
    if (!f) return out;
    char buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(f);
    return out;
}

bool connect_ok(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// Hands the password from make_keys to password_cb; make_keys clears it after the keys are made.
std::string g_password;

int password_cb(int type, void* buf, int size, void*) {
    if (type != QOX_AUTH_TYPE_DIGEST) return 0;
    // A password longer than the library's buffer is cut to its size.
    int n = static_cast<int>(std::min<size_t>(g_password.size(), static_cast<size_t>(size)));
    memcpy(buf, g_password.data(), static_cast<size_t>(n));
    return n;
}

int salt_cb(void* buf, int size, void*) { return RAND_bytes(static_cast<unsigned char*>(buf), size) == 1 ? size : -1; }

}  // namespace

// ---- Daemon ---------------------------------------------------------------------------------

Daemon::Daemon(std::string name, pid_t pid, std::string log_path, std::string out_path)
    : name_(std::move(name)), pid_(pid), log_path_(std::move(log_path)), out_path_(std::move(out_path)) {
    // A failed spawn arrives as pid -1. It has to count as ended, since kill with -1 would signal
    // every process the user may signal.
    if (pid_ <= 0) ended_ = true;
}

Daemon::~Daemon() {
    if (!ended_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // The wait collects the killed child so that no zombie stays behind, and is repeated when
        // a signal interrupts it.
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

// Turns a wait status into one number as a shell does: exit code 3 gives 3, death by SIGKILL gives
// 137.
void Daemon::reap(int st) {
    ended_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

// Polls without blocking and reaps the child when it has exited. After that ended_ keeps the pid
// from being waited for or signalled again, as the kernel may have given it to another process.
bool Daemon::running() {
    if (ended_) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) reap(st);
    return !ended_;
}

// Gives -1 when the child is still running at the limit; it is not killed then.
int Daemon::wait_exit(std::chrono::milliseconds limit) {
    if (!eventually([&] { return !running(); }, limit)) return -1;
    return status_;
}

void Daemon::signal(int signo) {
    if (!ended_) ::kill(pid_, signo);
}

int Daemon::stop() {
    signal(SIGTERM);
    return wait_exit();
}

bool Daemon::wait_listening(uint16_t port) {
    // The poll also ends when the child dies, so a crash at startup does not cost the full limit.
    // The check of ended_ below tells the two outcomes apart.
    bool ok = eventually([&] { return !running() || connect_ok(port); });
    return ok && !ended_;
}

uint16_t Daemon::wait_listen_port() {
    uint16_t port = 0;
    eventually([&] {
        std::string text = log();
        size_t at = text.find("listening on ");
        if (at != std::string::npos) {
            size_t eol = text.find('\n', at);
            std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
            size_t colon = line.rfind(':');
            if (colon != std::string::npos) port = static_cast<uint16_t>(atoi(line.c_str() + colon + 1));
            return true;
        }
        return !running();
    });
    return port;
}

bool Daemon::wait_log(const std::string& text, std::chrono::milliseconds limit) {
    bool found = false;
    eventually(
        [&] {
            // Liveness is sampled before the log is read. The other way round, text written just
            // before the exit could be missed.
            bool alive = running();
            found = log().find(text) != std::string::npos;
            return found || !alive;
        },
        limit);
    return found;
}

std::string Daemon::log() const {
    std::string text;
    if (!log_path_.empty()) text = read_any(log_path_);
    // The log file comes first, then the captured stdout and stderr, so a message is found
    // wherever the program wrote it.
    return text + read_any(out_path_);
}

// ---- Sysroot --------------------------------------------------------------------------------

Sysroot::Sysroot(const SysrootOptions& opts) : opts_(opts) {
    std::string tmpl = opts_.parent + "/quarn-test-XXXXXX";
    const char* d = mkdtemp(tmpl.data());
    EXPECT_NE(d, nullptr);
    root_ = d ? d : opts_.parent + "/quarn-test-failed";
    // Set before the paths are reset, so that path lookups in this process from here on use the
    // new tree.
    setenv("QUARN_SYSROOT", root_.c_str(), 1);
    qox_paths_reset_for_test();

    for (const char* dir : {"/etc/dovranix", "/usr/libexec", "/var/lib/quarn/services", "/var/run/quarn", "/logs"})
        fs::create_directories(path(dir));
    // Reachable by the users the programs may run as (the gateway's quarns3).
    std::string modules = reachable_modules();
    EXPECT_EQ(symlink(modules.c_str(), path("/usr/libexec/quarn").c_str()), 0) << modules;

    char host[32];
    // The host id is written as hex without padding, so 255 becomes "ff" and a newline.
    snprintf(host, sizeof(host), "%llx\n", static_cast<unsigned long long>(opts_.host_id));
    write(path("/etc/dovranix/host_id"), host);
    write(path("/etc/dovranix/auth.modules"), "digest\nsimple\n");
    write(cluster_root() + "/name", opts_.cluster + "\n");

    qox_stor_env env{};
    // env.root keeps a bare pointer, so the string needs a name and must outlive the init call.
    std::string croot = cluster_root();
    env.root = croot.c_str();
    EXPECT_EQ(qox_stor_init_env(&env), 0);
    memcpy(cluster_id_, env.cluster_id, sizeof(cluster_id_));

    EXPECT_EQ(qox_auth_init(opts_.cluster.c_str(), nullptr, keys_dir().c_str()), 0);
    if (opts_.make_keys) {
        EXPECT_TRUE(make_keys(opts_.password, keys_dir()));
    }
}

Sysroot::~Sysroot() {
    bool failed = ::testing::Test::HasFailure();
    // The children are stopped before their logs are printed, so the logs are complete, and before
    // the tree they work in is removed.
    for (auto& d : daemons_) {
        if (d->running()) {
            d->signal(SIGKILL);
            d->wait_exit();
        }
    }
    if (failed) {
        for (auto& d : daemons_) {
            std::cerr << "==== " << d->name() << " (pid " << d->pid() << ") ====\n" << d->log() << "==== end of "
                      << d->name() << " ====\n";
        }
    }
    daemons_.clear();
    qox_unload_auth_modules();
    // The tree is kept only for a failed test and on request.
    if (failed && getenv("QUARN_KEEP_TEST_DIR")) {
        std::cerr << "kept " << root_ << "\n";
    } else {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    unsetenv("QUARN_SYSROOT");
    qox_paths_reset_for_test();
}

void Sysroot::write(const std::string& file, const std::string& text) const {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << text;
    EXPECT_TRUE(f.good()) << file;
}

std::string Sysroot::read(const std::string& file) const { return read_any(file); }

// Creates the service's folder and its control folder, named by the id in 16 hex digits: 0x1f
// gives 000000000000001f. Repeated calls are fine, as existing folders are accepted.
std::string Sysroot::service_dir(uint64_t id, bool write_id) const {
    char name[40];
    snprintf(name, sizeof(name), "%016llx", static_cast<unsigned long long>(id));
    std::string dir = cluster_root() + "/services/" + name;
    fs::create_directories(dir + "/control");
    if (write_id) write(dir + "/control/id", name);
    return dir;
}

bool Sysroot::make_keys(const std::string& password, const std::string& dir) {
    fs::create_directories(dir);
    if (qox_auth_init(opts_.cluster.c_str(), nullptr, dir.c_str()) != 0) return false;
    g_password = password;
    qox_auth_set_callbacks(password_cb, nullptr, salt_cb, nullptr);
    // As root in group 0 the key file would go to a group the test machine
    // lacks: make it under another group (root reads it either way).
    bool regroup = geteuid() == 0 && getegid() == 0;
    if (regroup && setegid(65534) != 0) return false;
    int rc = qox_auth_make_keys("digest", 1);
    if (regroup && setegid(0) != 0) return false;
    qox_auth_set_callbacks(nullptr, nullptr, nullptr, nullptr);
    g_password.clear();
    return rc == 0;
}

Daemon& Sysroot::start(const std::string& rel, std::vector<std::string> args, const StartOptions& so) {
    std::string prog = binary(rel);
    // The counter keeps two runs of one program apart: the first start of a program named gw logs
    // under gw.1, a second one under gw.2.
    std::string name = fs::path(rel).filename().string() + "." + std::to_string(++started_);
    std::string log_path, out_path = path("/logs/" + name + ".out");
    if (so.log_file) {
        log_path = path("/logs/" + name + ".log");
        args.push_back("-l");
        args.push_back(log_path);
    }
    // These pointers refer into prog and args, so args must not change from here until the spawn.
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child runs in this sysroot, whichever one the test process points
    // at now (a test may simulate several hosts); entries of `so.env`
    // replace inherited ones of the same name.
    std::vector<std::string> env_store;
    std::vector<std::string> extra = so.env;
    bool own_root = true;
    // A caller that passes its own QUARN_SYSROOT in so.env keeps it.
    for (auto& x : extra) own_root = own_root && x.rfind("QUARN_SYSROOT=", 0) != 0;
    if (own_root) extra.push_back("QUARN_SYSROOT=" + root_);
    auto overridden = [&](const char* e) {
        const char* eq = strchr(e, '=');
        // The '=' is part of the comparison, so an override of PATH= does not also remove PATHX=.
        size_t n = eq ? static_cast<size_t>(eq - e) + 1 : strlen(e);
        for (auto& x : extra)
            if (x.compare(0, n, e, n) == 0) return true;
        return false;
    };
    for (char** e = environ; *e; e++)
        if (!overridden(*e)) env_store.push_back(*e);
    for (auto& e : extra) env_store.push_back(e);
    // Collected after env_store is complete, because a growing vector would move the strings.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string in = so.stdin_path.empty() ? "/dev/null" : so.stdin_path;
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // stderr shares the descriptor of stdout, so both end up in the .out file in the order they
    // were written.
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    // The child inherits the soft descriptor limit in force at the spawn.
    struct rlimit saved {};
    bool lowered = false;
    if (so.nofile) {
        getrlimit(RLIMIT_NOFILE, &saved);
        struct rlimit rl = saved;
        rl.rlim_cur = so.nofile;
        lowered = setrlimit(RLIMIT_NOFILE, &rl) == 0;
        EXPECT_TRUE(lowered);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
    // The limit belongs to the whole test process, so it is put back right after the spawn,
    // whether that worked or not.
    if (lowered) setrlimit(RLIMIT_NOFILE, &saved);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << prog << ": " << strerror(rc);
    // A failed spawn is recorded too, as a Daemon that has already ended, so the caller gets a
    // usable reference. Each Daemon is allocated on its own, so references returned earlier stay
    // valid as more are started.
    daemons_.push_back(std::make_unique<Daemon>(name, rc == 0 ? pid : -1, log_path, out_path));
    return *daemons_.back();
}

}  // namespace quarn_test
