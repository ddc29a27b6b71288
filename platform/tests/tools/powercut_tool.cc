// Child program of the power-cut shadow-mode tests. Run with
// QUARN_POWERCUT_SHADOW and QUARN_POWERCUT_ROOT set, so that the platform
// installs the simulator in shadow mode; the test kills it with SIGKILL and
// rebuilds the folder from the shadow.
//
//   powercut_tool scenario ROOT   a fixed set of creates, renames, unlinks,
//                                 synced and unsynced writes; then "ready"
//   powercut_tool journal ROOT    appends 32-byte records to ROOT/journal,
//                                 each made durable before "ack N" is printed
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qox/fs.h"

namespace {

void check(long r, const char* what) {
    if (r < 0) {
        fprintf(stderr, "%s: %s\n", what, strerror(static_cast<int>(-r)));
        _exit(2);
    }
}

void make_file(const std::string& path, const char* data, bool sync_file, bool sync_dir) {
    int fd = qox_fs_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    check(fd, path.c_str());
    check(qox_fs_pwrite(fd, data, strlen(data), 0), "pwrite");
    if (sync_file) check(qox_fs_fsync(fd), "fsync");
    if (sync_dir) check(qox_fs_fsync_parent(path.c_str()), "fsync_parent");
    check(qox_fs_close(fd), "close");
}

[[noreturn]] void wait_for_kill() {
    for (;;) pause();
}

int scenario(const std::string& root) {
    check(qox_fs_mkdir((root + "/d").c_str(), 0755), "mkdir");
    check(qox_fs_fsync_dir(root.c_str()), "fsync_dir");
    make_file(root + "/a", "alpha", true, true);    // fully durable
    make_file(root + "/d/e", "delta", true, true);
    // A durable name whose content was never synced: an empty file.
    int fd = qox_fs_open((root + "/b").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    check(fd, "b");
    check(qox_fs_fsync_parent((root + "/b").c_str()), "fsync_parent");
    check(qox_fs_pwrite(fd, "beta", 4, 0), "pwrite");
    check(qox_fs_close(fd), "close");
    // Files the test made before the start.
    check(qox_fs_write_file_atomic((root + "/old").c_str(), "NEW", 3, 0644), "atomic");
    fd = qox_fs_open((root + "/keep").c_str(), O_RDWR, 0);
    check(fd, "keep");
    check(qox_fs_pwrite(fd, "XXXX", 4, 0), "pwrite");
    check(qox_fs_close(fd), "close");
    check(qox_fs_unlink((root + "/gone").c_str()), "unlink");
    check(qox_fs_fsync_dir(root.c_str()), "fsync_dir");
    check(qox_fs_unlink((root + "/stay").c_str()), "unlink");   // never synced
    check(qox_fs_rename((root + "/moved").c_str(), (root + "/d/moved").c_str()), "rename");
    make_file(root + "/c", "gamma", true, false);   // its name never synced
    printf("ready\n");
    fflush(stdout);
    wait_for_kill();
}

uint32_t checksum(const char* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++) h = (h ^ static_cast<uint8_t>(p[i])) * 16777619u;
    return h;
}

int journal(const std::string& root) {
    std::string path = root + "/journal";
    int fd = qox_fs_open(path.c_str(), O_RDWR | O_CREAT, 0600);
    check(fd, "journal");
    check(qox_fs_fsync_parent(path.c_str()), "fsync_parent");
    for (unsigned i = 0;; i++) {
        char rec[32];
        // A tentative record first, never synced as such: it must not
        // survive, whatever moment the kill comes.
        memset(rec, 'T', sizeof(rec));
        check(qox_fs_pwrite(fd, rec, sizeof(rec), static_cast<off_t>(i) * 32), "pwrite");
        snprintf(rec, sizeof(rec), "R%08u-payload-", i);
        memset(rec + 19, 'p', 9);
        uint32_t sum = checksum(rec, 28);
        memcpy(rec + 28, &sum, 4);
        check(qox_fs_pwrite(fd, rec, sizeof(rec), static_cast<off_t>(i) * 32), "pwrite");
        check(qox_fs_fdatasync(fd), "fdatasync");
        printf("ack %u\n", i);
        fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: powercut_tool scenario|journal ROOT\n");
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "scenario") return scenario(argv[2]);
    if (mode == "journal") return journal(argv[2]);
    return 2;
}
