// The power-cut simulator: a file backend that passes every call through to
// the real files and keeps, beside them, what a power failure would leave.
//
// Model
// - Files are tracked by inode (a record per inode, created when the file is
//   created through the backend, or on first sight for files made elsewhere).
//   A record holds the synced image (content and size as of the last fsync or
//   fdatasync of that inode), the byte ranges changed since, and - when cut()
//   may keep some of them - the unsynced writes and truncates themselves.
// - Directories are tracked by inode too; each holds its durable entries
//   (name -> file record, directory record or symlink target), replaced by a
//   snapshot of the real directory at every fsync of that directory. A
//   create, rename or unlink therefore survives only once the directory that
//   holds the name has been synced; a rename across directories needs both.
// - Everything found under the root when the simulator starts (and after a
//   cut) counts as durable.
// - A sync takes the inode's current bytes over the changed ranges: the
//   durable image then equals the file as it stands, whatever descriptor
//   wrote it.
// Files outside the root pass straight through and are not simulated.
//
// Assumptions: paths under the root are reached without symbolic links in
// their directory part, and files under the root are created through the
// backend (a file made elsewhere is taken as durable with its content as
// first seen). fsyncs of simulated files do not reach the disk: durability
// here is the simulated one.
//
// Shadow folder layout (shadow mode, see qox/fs.h):
//   <shadow>/lock         flock-ed by the one process that mirrors into it
//   <shadow>/tree         the durable tree, one line per entry after the
//                         header line "quarn-powercut-tree 1", parents first:
//                           d <mode> <path>
//                           f <mode> <image id> <path>
//                           l <target> <path>
//                         mode in octal, paths relative to the root; bytes
//                         '%', ' ', control characters and 0x7f-0xff in
//                         paths and targets are written as %XX. Replaced by
//                         rename (tree.tmp), so a killed process leaves the
//                         previous or the next version, never a mix.
//   <shadow>/images/<id>  the synced image of file record <id>: exactly the
//                         durable content and size (holes where zero).
// Images are written at every file sync, the tree at every directory sync,
// both before the sync returns; an image leaves only after no tree that is
// on disk names it any more.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qox/fs.h"

namespace qox {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kSector = 512;   // the unit in which unsynced writes survive
constexpr const char* kTreeHeader = "quarn-powercut-tree 1";

// ---- raw system calls (the simulator's own bookkeeping never goes through a backend)

template <typename F>
auto retry(F call) -> decltype(call()) {
    for (;;) {
        auto r = call();
        if (r >= 0) return r;
        if (errno != EINTR) return -errno;
    }
}

int raw_open(const char* path, int flags, mode_t mode = 0) {
    return retry([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

int pread_full(int fd, void* buf, size_t len, uint64_t off) {
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = retry([&] { return ::pread(fd, p + done, len - done, static_cast<off_t>(off + done)); });
        if (n < 0) return static_cast<int>(n);
        if (n == 0) {   // the file is shorter than it was: zeros
            memset(p + done, 0, len - done);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int pwrite_full(int fd, const void* buf, size_t len, uint64_t off) {
    const auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = retry([&] { return ::pwrite(fd, p + done, len - done, static_cast<off_t>(off + done)); });
        if (n < 0) return static_cast<int>(n);
        if (n == 0) return -EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// Remove everything inside `dir` (not `dir` itself).
int remove_contents(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return -errno;
    std::vector<std::pair<std::string, bool>> names;
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st;
        std::string p = dir + "/" + e->d_name;
        if (lstat(p.c_str(), &st) != 0) continue;
        names.emplace_back(p, S_ISDIR(st.st_mode));
    }
    closedir(d);
    int err = 0;
    for (auto& [p, is_dir] : names) {
        int r = 0;
        if (is_dir) {
            r = remove_contents(p);
            if (!r && ::rmdir(p.c_str()) != 0) r = -errno;
        } else if (::unlink(p.c_str()) != 0) {
            r = -errno;
        }
        if (r && !err) err = r;
    }
    return err;
}

int mkdir_p(const std::string& path) {
    if (path.empty()) return -EINVAL;
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
    }
    return 0;
}

std::string real_path(const std::string& p) {
    char buf[PATH_MAX];
    if (!realpath(p.c_str(), buf)) return "";
    return buf;
}

// Absolute, lexically normalised form of `path` (no ".", "..", "//").
std::string normalize(const char* path) {
    std::string in = path;
    if (in.empty() || in[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd))) return in;
        in = std::string(cwd) + "/" + in;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < in.size()) {
        size_t j = in.find('/', i);
        if (j == std::string::npos) j = in.size();
        std::string part = in.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    std::string out;
    for (auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '%' || c == ' ' || c < 0x20 || c >= 0x7f) {
            char buf[4];
            snprintf(buf, sizeof(buf), "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool unescape(const std::string& s, std::string* out) {
    out->clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            *out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return false;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// ---- images ------------------------------------------------------------------------

// A sparse in-memory file image in pages; absent pages read as zeros.
class MemImage {
public:
    uint64_t size() const { return size_; }

    void write(uint64_t off, const void* data, size_t len) {
        const auto* p = static_cast<const uint8_t*>(data);
        size_t done = 0;
        while (done < len) {
            uint64_t pos = off + done;
            uint64_t in_page = pos % kPage;
            size_t n = static_cast<size_t>(std::min<uint64_t>(kPage - in_page, len - done));
            auto& page = pages_[pos / kPage];
            if (!page) page = std::make_unique<uint8_t[]>(kPage);   // zeroed
            memcpy(page.get() + in_page, p + done, n);
            done += n;
        }
        size_ = std::max(size_, off + len);
    }

    void truncate(uint64_t n) {
        if (n < size_) {
            pages_.erase(pages_.lower_bound((n + kPage - 1) / kPage), pages_.end());
            auto it = pages_.find(n / kPage);
            if (it != pages_.end()) memset(it->second.get() + n % kPage, 0, kPage - n % kPage);
        }
        size_ = n;
    }

    MemImage clone() const {
        MemImage c;
        c.size_ = size_;
        for (auto& [idx, page] : pages_) {
            auto copy = std::make_unique<uint8_t[]>(kPage);
            memcpy(copy.get(), page.get(), kPage);
            c.pages_[idx] = std::move(copy);
        }
        return c;
    }

    // Copy [off, off+len) of the real file `fd` in (zero pages stay holes).
    int copy_from_fd(int fd, uint64_t off, uint64_t len) {
        std::vector<uint8_t> buf(kPage);
        uint64_t end = off + len;
        while (off < end) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kPage - off % kPage, end - off));
            int r = pread_full(fd, buf.data(), n, off);
            if (r) return r;
            if (!all_zero(buf.data(), n) || pages_.count(off / kPage)) write(off, buf.data(), n);
            off += n;
        }
        size_ = std::max(size_, end);
        return 0;
    }

    // Make the real file `fd` hold exactly this image.
    int store_to_fd(int fd) const {
        int r = retry([&] { return ::ftruncate(fd, 0); });
        if (r < 0) return r;
        for (auto& [idx, page] : pages_) {
            uint64_t pos = idx * kPage;
            if (pos >= size_) break;
            r = pwrite_full(fd, page.get(), static_cast<size_t>(std::min<uint64_t>(kPage, size_ - pos)), pos);
            if (r) return r;
        }
        r = retry([&] { return ::ftruncate(fd, static_cast<off_t>(size_)); });
        return r < 0 ? r : 0;
    }

private:
    std::map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;
    uint64_t size_ = 0;
};

using Ranges = std::map<uint64_t, uint64_t>;   // start -> end, disjoint, merged

void ranges_add(Ranges* r, uint64_t s, uint64_t e) {
    if (s >= e) return;
    auto it = r->upper_bound(s);
    if (it != r->begin()) {
        auto prev = std::prev(it);
        if (prev->second >= s) {
            s = prev->first;
            e = std::max(e, prev->second);
            it = r->erase(prev);
        }
    }
    while (it != r->end() && it->first <= e) {
        e = std::max(e, it->second);
        it = r->erase(it);
    }
    (*r)[s] = e;
}

// Where a file record keeps its synced image: in memory, or as a file in
// the shadow folder.
class Image {
public:
    virtual ~Image() = default;
    // The image becomes the real file `src` (whose size is `size`) over
    // `ranges`; outside them it keeps its bytes, cut to `size`.
    virtual int sync_from(int src, uint64_t size, const Ranges& ranges) = 0;
    virtual int load(MemImage* out) const = 0;
};

class MemoryImage final : public Image {
public:
    int sync_from(int src, uint64_t size, const Ranges& ranges) override {
        img_.truncate(size);
        for (auto& [s, e] : ranges) {
            if (s >= size) break;
            int r = img_.copy_from_fd(src, s, std::min(e, size) - s);
            if (r) return r;
        }
        return 0;
    }
    int load(MemImage* out) const override {
        *out = img_.clone();
        return 0;
    }

private:
    MemImage img_;
};

class ShadowImage final : public Image {
public:
    ShadowImage(std::string path, std::shared_ptr<std::atomic<bool>> keep)
        : path_(std::move(path)), keep_(std::move(keep)) {}
    ~ShadowImage() override {
        if (!keep_->load()) ::unlink(path_.c_str());
    }
    int create() {
        int fd = raw_open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return fd;
        ::close(fd);
        return 0;
    }
    int sync_from(int src, uint64_t size, const Ranges& ranges) override {
        int fd = raw_open(path_.c_str(), O_WRONLY);
        if (fd < 0) return fd;
        // Bytes first, size last: a process killed in between leaves a
        // partly written sync (as a real crash may), not a tail of zeros.
        int r = 0;
        std::vector<uint8_t> buf(64 * 1024);
        for (auto it = ranges.begin(); !r && it != ranges.end() && it->first < size; ++it) {
            uint64_t end = std::min(it->second, size);
            for (uint64_t off = it->first; !r && off < end;) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - off));
                r = pread_full(src, buf.data(), n, off);
                if (!r) r = pwrite_full(fd, buf.data(), n, off);
                off += n;
            }
        }
        if (!r) r = std::min(0, retry([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }));
        ::close(fd);
        return r;
    }
    int load(MemImage* out) const override {
        int fd = raw_open(path_.c_str(), O_RDONLY);
        if (fd < 0) return fd;
        struct stat st;
        int r = retry([&] { return ::fstat(fd, &st); });
        *out = MemImage();
        if (r >= 0) r = out->copy_from_fd(fd, 0, static_cast<uint64_t>(st.st_size));
        ::close(fd);
        return r < 0 ? r : 0;
    }

private:
    std::string path_;
    std::shared_ptr<std::atomic<bool>> keep_;   // set: the images outlive the simulator
};

// ---- records -------------------------------------------------------------------------

struct PendingOp {
    bool truncate;
    uint64_t off;       // write offset, or the new length of a truncate
    std::string data;
};

struct FileRec {
    uint64_t id;
    mode_t mode;
    std::unique_ptr<Image> image;       // the synced image
    Ranges dirty;                       // changed since the last sync
    std::vector<PendingOp> pending;     // the unsynced changes themselves (when kept)
};

struct DirRec;

struct Entry {
    enum Kind { FILE, DIR, LINK } kind;
    std::shared_ptr<FileRec> file;
    std::shared_ptr<DirRec> dir;
    std::string target;
};

struct DirRec {
    uint64_t id;
    mode_t mode;
    std::map<std::string, Entry> entries;   // durable entries
};

using InodeKey = std::pair<dev_t, ino_t>;
InodeKey key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

struct FdInfo {
    std::string path;
    bool tracked = false;   // a simulated file or directory under the root
    bool dead = false;      // opened before a cut
    std::shared_ptr<FileRec> file;
    std::shared_ptr<DirRec> dir;
};

struct Injection {
    std::string op;
    std::string part;
    int err;
    int count;      // negative: every time
};

// One line of a durable tree, with what its content is made from.
struct TreeItem {
    char kind;              // 'd', 'f', 'l'
    mode_t mode = 0;
    uint64_t id = 0;
    std::string path;       // relative to the root
    std::string target;
};

// Recreate `items` under `root` (emptied first). `content` writes a file's
// bytes into the descriptor it is given.
int materialize(const std::string& root, const std::vector<TreeItem>& items,
                const std::function<int(const TreeItem&, int fd)>& content) {
    int r = remove_contents(root);
    if (r) return r;
    for (const TreeItem& it : items) {
        std::string p = root + "/" + it.path;
        if (it.kind == 'd') {
            if (::mkdir(p.c_str(), 0700) != 0) return -errno;
            if (::chmod(p.c_str(), it.mode & 07777) != 0) return -errno;
        } else if (it.kind == 'l') {
            if (::symlink(it.target.c_str(), p.c_str()) != 0) return -errno;
        } else {
            int fd = raw_open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            if (fd < 0) return fd;
            r = content(it, fd);
            if (!r && ::fchmod(fd, it.mode & 07777) != 0) r = -errno;
            ::close(fd);
            if (r) return r;
        }
    }
    return 0;
}

// ---- the simulator -----------------------------------------------------------------------

class PowerCut final : public PowerCutFs {
public:
    PowerCut(std::string root, std::string shadow, const PowerCutOptions& opts)
        : root_(std::move(root)), shadow_(std::move(shadow)), opts_(opts), rng_(opts.seed) {
        keep_pending_ = opts.keep_random_unsynced || opts.tear_last_write;
    }

    ~PowerCut() override {
        // The shadow (if any) must still describe the durable state after us.
        keep_images_->store(true);
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    int init_shadow() {
        int r = mkdir_p(shadow_ + "/images");
        if (r) return r;
        lock_fd_ = raw_open((shadow_ + "/lock").c_str(), O_RDWR | O_CREAT, 0600);
        if (lock_fd_ < 0) return lock_fd_;
        if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) return -errno;
        ::unlink((shadow_ + "/tree.tmp").c_str());
        return remove_contents(shadow_ + "/images");
    }

    // Everything under the root counts as durable.
    int scan() {
        files_.clear();
        dirs_.clear();
        struct stat st;
        if (::lstat(root_.c_str(), &st) != 0) return -errno;
        if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
        int err = 0;
        root_dir_ = dir_for(st, root_, &err);
        if (err) return err;
        return write_tree();
    }

    // ---- FileBackend

    int open(const char* path, int flags, mode_t mode) override {
        std::string abs = normalize(path);
        std::lock_guard<std::mutex> l(mu_);
        if (int e = injected("open", abs)) return e;
        bool tracked = under_root(abs);
        bool existed = true;
        if (tracked) {
            struct stat st;
            existed = ::lstat(abs.c_str(), &st) == 0;
            // Take a file first seen here before the open can change it (O_TRUNC).
            if (existed && S_ISREG(st.st_mode)) {
                int err = 0;
                file_for(st, abs, -1, &err);
                if (err) return err;
            }
        }
        int fd = retry([&] { return ::open(path, flags | O_CLOEXEC, mode); });
        if (fd < 0) return fd;
        FdInfo info;
        info.path = abs;
        if (tracked) {
            struct stat st;
            int err = retry([&] { return ::fstat(fd, &st); });
            if (!err && S_ISDIR(st.st_mode)) {
                info.dir = dir_for(st, abs, &err);
            } else if (!err && S_ISREG(st.st_mode)) {
                if (!existed) {
                    info.file = new_file(st, &err);
                } else {
                    info.file = file_for(st, abs, fd, &err);
                    if (!err && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) note_truncate(*info.file, 0);
                }
            }
            if (err) {
                ::close(fd);
                return err;
            }
            info.tracked = info.file || info.dir;
        }
        fds_[fd] = std::move(info);
        return fd;
    }

    int close(int fd) override {
        std::lock_guard<std::mutex> l(mu_);
        auto it = fds_.find(fd);
        if (it != fds_.end()) {
            if (int e = injected("close", it->second.path)) return e;
            fds_.erase(it);
        }
        if (::close(fd) == 0 || errno == EINTR) return 0;
        return -errno;
    }

    ssize_t pread(int fd, void* buf, size_t len, off_t off) override {
        if (int e = check_fd("pread", fd)) return e;
        return retry([&] { return ::pread(fd, buf, len, off); });
    }

    ssize_t read(int fd, void* buf, size_t len) override {
        if (int e = check_fd("read", fd)) return e;
        return retry([&] { return ::read(fd, buf, len); });
    }

    ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) override {
        std::lock_guard<std::mutex> l(mu_);
        FdInfo* info = nullptr;
        if (int e = check_fd_locked("pwrite", fd, &info)) return e;
        ssize_t n = retry([&] { return ::pwrite(fd, buf, len, off); });
        if (n > 0 && info && info->file) note_write(*info->file, static_cast<uint64_t>(off), buf, static_cast<size_t>(n));
        return n;
    }

    ssize_t write(int fd, const void* buf, size_t len) override {
        std::lock_guard<std::mutex> l(mu_);
        FdInfo* info = nullptr;
        if (int e = check_fd_locked("write", fd, &info)) return e;
        ssize_t n = retry([&] { return ::write(fd, buf, len); });
        if (n > 0 && info && info->file) {
            // Where it landed (also right for O_APPEND): just before the new position.
            off_t end = ::lseek(fd, 0, SEEK_CUR);
            if (end >= n) note_write(*info->file, static_cast<uint64_t>(end - n), buf, static_cast<size_t>(n));
        }
        return n;
    }

    off_t lseek(int fd, off_t off, int whence) override {
        if (int e = check_fd("lseek", fd)) return e;
        off_t r = ::lseek(fd, off, whence);
        return r < 0 ? -errno : r;
    }

    int fsync(int fd) override { return sync_fd("fsync", fd, false); }
    int fdatasync(int fd) override { return sync_fd("fdatasync", fd, true); }

    int flush_range(int fd, off_t off, off_t len) override {
        bool tracked = false;
        {
            std::lock_guard<std::mutex> l(mu_);
            FdInfo* info = nullptr;
            if (int e = check_fd_locked("flush_range", fd, &info)) return e;
            tracked = info && info->tracked;
        }
        // Write-back of a simulated file makes nothing durable: nothing to do.
        if (tracked) return 0;
        return retry([&] { return ::sync_file_range(fd, off, len, SYNC_FILE_RANGE_WRITE); });
    }

    int ftruncate(int fd, off_t len) override {
        std::lock_guard<std::mutex> l(mu_);
        FdInfo* info = nullptr;
        if (int e = check_fd_locked("ftruncate", fd, &info)) return e;
        int r = retry([&] { return ::ftruncate(fd, len); });
        if (r == 0 && info && info->file) note_truncate(*info->file, static_cast<uint64_t>(len));
        return r;
    }

    int punch_hole(int fd, off_t off, off_t len) override {
        std::lock_guard<std::mutex> l(mu_);
        FdInfo* info = nullptr;
        if (int e = check_fd_locked("punch_hole", fd, &info)) return e;
        struct stat st;
        if (::fstat(fd, &st) != 0) return -errno;
        int r = retry([&] { return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len); });
        // A write of zeros over the part inside the file, as far as a power
        // cut is concerned (the file keeps its size).
        const off_t end = std::min<off_t>(st.st_size, off + len);
        if (r == 0 && info && info->file && end > off) {
            const std::string zeros(static_cast<size_t>(end - off), '\0');
            note_write(*info->file, static_cast<uint64_t>(off), zeros.data(), zeros.size());
        }
        return r;
    }

    int fstat(int fd, struct stat* st) override {
        if (int e = check_fd("fstat", fd)) return e;
        return retry([&] { return ::fstat(fd, st); });
    }

    int stat(const char* path, struct stat* st) override {
        if (int e = check_path("stat", path)) return e;
        return retry([&] { return ::stat(path, st); });
    }

    int flock(int fd, int op) override {
        // Not under the lock: a blocking flock would stall every other call.
        if (int e = check_fd("flock", fd)) return e;
        return retry([&] { return ::flock(fd, op); });
    }

    int unlink(const char* path) override {
        std::string abs = normalize(path);
        std::lock_guard<std::mutex> l(mu_);
        if (int e = injected("unlink", abs)) return e;
        struct stat st;
        bool known = under_root(abs) && ::lstat(abs.c_str(), &st) == 0;
        int r = retry([&] { return ::unlink(path); });
        // The inode loses its last name; its record lives on in the durable
        // entries that still name it and in open descriptors.
        if (r == 0 && known && S_ISREG(st.st_mode) && st.st_nlink == 1) files_.erase(key_of(st));
        return r;
    }

    int rename(const char* from, const char* to) override {
        std::string afrom = normalize(from), ato = normalize(to);
        std::lock_guard<std::mutex> l(mu_);
        if (int e = injected("rename", afrom)) return e;
        if (int e = injected("rename", ato)) return e;
        struct stat src, dst;
        bool have_src = ::lstat(afrom.c_str(), &src) == 0;
        bool replaces = under_root(ato) && ::lstat(ato.c_str(), &dst) == 0 &&
                        !(have_src && key_of(src) == key_of(dst));
        int r = retry([&] { return ::rename(from, to); });
        if (r == 0 && replaces) {
            if (S_ISREG(dst.st_mode) && dst.st_nlink == 1) files_.erase(key_of(dst));
            if (S_ISDIR(dst.st_mode)) dirs_.erase(key_of(dst));
        }
        return r;
    }

    int mkdir(const char* path, mode_t mode) override {
        std::string abs = normalize(path);
        std::lock_guard<std::mutex> l(mu_);
        if (int e = injected("mkdir", abs)) return e;
        int r = retry([&] { return ::mkdir(path, mode); });
        struct stat st;
        if (r == 0 && under_root(abs) && ::lstat(abs.c_str(), &st) == 0) {
            // A new directory: no durable entries until it is synced itself.
            auto d = std::make_shared<DirRec>();
            d->id = next_id_++;
            d->mode = st.st_mode;
            dirs_[key_of(st)] = d;
        }
        return r;
    }

    int rmdir(const char* path) override {
        std::string abs = normalize(path);
        std::lock_guard<std::mutex> l(mu_);
        if (int e = injected("rmdir", abs)) return e;
        struct stat st;
        bool known = under_root(abs) && ::lstat(abs.c_str(), &st) == 0;
        int r = retry([&] { return ::rmdir(path); });
        if (r == 0 && known) dirs_.erase(key_of(st));
        return r;
    }

    int fsync_dir(const char* path) override {
        std::string abs = normalize(path);
        std::lock_guard<std::mutex> l(mu_);
        fsyncs_.fetch_add(1, std::memory_order_relaxed);
        if (int e = injected("fsync_dir", abs)) return e;
        if (!under_root(abs)) return posix_backend()->fsync_dir(path);
        struct stat st;
        if (::stat(abs.c_str(), &st) != 0) return -errno;
        if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
        int err = 0;
        std::shared_ptr<DirRec> d = dir_for(st, abs, &err);
        if (err) return err;
        return sync_dir(*d, abs);
    }

    // ---- PowerCutFs

    void cut() override {
        std::lock_guard<std::mutex> l(mu_);
        std::vector<TreeItem> items;
        std::map<uint64_t, MemImage> images;
        std::map<uint64_t, FileRec*> by_id;
        walk(items, &by_id);
        for (auto& [id, rec] : by_id) images[id] = after_cut(*rec);
        for (auto& [fd, info] : fds_)
            if (info.tracked) info.dead = true;
        materialize(root_, items, [&](const TreeItem& it, int fd) { return images[it.id].store_to_fd(fd); });
        scan();
    }

    uint64_t fsync_count() const override { return fsyncs_.load(std::memory_order_relaxed); }

    void inject_error(const std::string& op, const std::string& path_part, int err, int count) override {
        std::lock_guard<std::mutex> l(mu_);
        if (count == 0) return;
        injections_.push_back({op, path_part, err < 0 ? -err : err, count});
    }

private:
    bool under_root(const std::string& abs) const {
        return abs.size() >= root_.size() && abs.compare(0, root_.size(), root_) == 0 &&
               (abs.size() == root_.size() || abs[root_.size()] == '/' || root_ == "/");
    }

    // -err when an injected failure applies to `op` on `path`, else 0.
    int injected(const char* op, const std::string& path) {
        if (injections_.empty()) return 0;
        for (auto it = injections_.begin(); it != injections_.end(); ++it) {
            if (it->op != op || path.find(it->part) == std::string::npos) continue;
            int err = it->err;
            if (it->count > 0 && --it->count == 0) injections_.erase(it);
            return -err;
        }
        return 0;
    }

    int check_path(const char* op, const char* path) {
        std::lock_guard<std::mutex> l(mu_);
        if (injections_.empty()) return 0;
        return injected(op, normalize(path));
    }

    // Fails a descriptor opened before a cut, or an injected failure.
    int check_fd_locked(const char* op, int fd, FdInfo** out) {
        auto it = fds_.find(fd);
        if (it == fds_.end()) return injected(op, "");
        if (it->second.dead) return -EIO;
        *out = &it->second;
        return injected(op, it->second.path);
    }

    int check_fd(const char* op, int fd) {
        std::lock_guard<std::mutex> l(mu_);
        FdInfo* info = nullptr;
        return check_fd_locked(op, fd, &info);
    }

    int sync_fd(const char* op, int fd, bool datasync) {
        std::lock_guard<std::mutex> l(mu_);
        fsyncs_.fetch_add(1, std::memory_order_relaxed);
        FdInfo* info = nullptr;
        if (int e = check_fd_locked(op, fd, &info)) return e;
        if (!info || !info->tracked)
            return datasync ? posix_backend()->fdatasync(fd) : posix_backend()->fsync(fd);
        if (info->dir) return sync_dir(*info->dir, info->path);
        // Read through a descriptor of our own: the caller's may be write-only.
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        int src = raw_open(self.c_str(), O_RDONLY);
        if (src < 0) return src;
        struct stat st;
        int r = retry([&] { return ::fstat(src, &st); });
        if (r == 0) r = sync_file(*info->file, src, static_cast<uint64_t>(st.st_size));
        ::close(src);
        return r;
    }

    int sync_file(FileRec& f, int src, uint64_t size) {
        int r = f.image->sync_from(src, size, f.dirty);
        if (r) return r;
        f.dirty.clear();
        f.pending.clear();
        return 0;
    }

    int sync_dir(DirRec& d, const std::string& abs) {
        std::map<std::string, Entry> entries;
        int err = snapshot(abs, &entries);
        if (err) return err;
        d.entries.swap(entries);
        err = write_tree();
        if (err) d.entries.swap(entries);
        // `entries` (the replaced ones) go only now, after the tree on disk
        // stopped naming their images.
        return err;
    }

    void note_write(FileRec& f, uint64_t off, const void* buf, size_t n) {
        ranges_add(&f.dirty, off, off + n);
        if (keep_pending_) f.pending.push_back({false, off, std::string(static_cast<const char*>(buf), n)});
    }

    void note_truncate(FileRec& f, uint64_t len) {
        // Whatever lies beyond the new end now reads as zeros, also after a
        // later extension: all of it must be taken at the next sync.
        ranges_add(&f.dirty, len, UINT64_MAX);
        if (keep_pending_) f.pending.push_back({true, len, {}});
    }

    std::unique_ptr<Image> make_image(uint64_t id, int* err) {
        if (shadow_.empty()) return std::make_unique<MemoryImage>();
        auto img = std::make_unique<ShadowImage>(shadow_ + "/images/" + std::to_string(id), keep_images_);
        *err = img->create();
        return img;
    }

    // A file created through us: nothing of it is durable yet.
    std::shared_ptr<FileRec> new_file(const struct stat& st, int* err) {
        auto f = std::make_shared<FileRec>();
        f->id = next_id_++;
        f->mode = st.st_mode;
        f->image = make_image(f->id, err);
        if (*err) return nullptr;
        files_[key_of(st)] = f;
        return f;
    }

    // The record of an existing file; one first seen here is durable as it
    // stands (read through `fd` when given, else opened by `path`).
    std::shared_ptr<FileRec> file_for(const struct stat& st, const std::string& path, int fd, int* err) {
        auto it = files_.find(key_of(st));
        if (it != files_.end()) return it->second;
        std::shared_ptr<FileRec> f = new_file(st, err);
        if (!f) return nullptr;
        int src = fd >= 0 ? raw_open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY)
                          : raw_open(path.c_str(), O_RDONLY | O_NOFOLLOW);
        if (src < 0) return f;   // unreadable: taken as empty
        struct stat now;
        if (retry([&] { return ::fstat(src, &now); }) == 0) {
            Ranges all;
            all[0] = static_cast<uint64_t>(now.st_size);
            *err = f->image->sync_from(src, static_cast<uint64_t>(now.st_size), all);
        }
        ::close(src);
        return *err ? nullptr : f;
    }

    // The record of a directory; one first seen here is durable as it stands.
    std::shared_ptr<DirRec> dir_for(const struct stat& st, const std::string& path, int* err) {
        auto it = dirs_.find(key_of(st));
        if (it != dirs_.end()) return it->second;
        auto d = std::make_shared<DirRec>();
        d->id = next_id_++;
        d->mode = st.st_mode;
        dirs_[key_of(st)] = d;
        *err = snapshot(path, &d->entries);
        return d;
    }

    // The entries of the real directory `path`, mapped to records.
    int snapshot(const std::string& path, std::map<std::string, Entry>* out) {
        DIR* dir = opendir(path.c_str());
        if (!dir) return -errno;
        std::vector<std::string> names;
        while (dirent* e = readdir(dir)) {
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
        }
        closedir(dir);
        for (const std::string& name : names) {
            std::string p = path + "/" + name;
            struct stat st;
            if (::lstat(p.c_str(), &st) != 0) continue;   // gone meanwhile
            int err = 0;
            Entry e{};
            if (S_ISREG(st.st_mode)) {
                e.kind = Entry::FILE;
                e.file = file_for(st, p, -1, &err);
            } else if (S_ISDIR(st.st_mode)) {
                e.kind = Entry::DIR;
                e.dir = dir_for(st, p, &err);
            } else if (S_ISLNK(st.st_mode)) {
                char buf[PATH_MAX];
                ssize_t n = readlink(p.c_str(), buf, sizeof(buf));
                if (n < 0) continue;
                e.kind = Entry::LINK;
                e.target.assign(buf, static_cast<size_t>(n));
            } else {
                continue;   // sockets, fifos, devices: not kept across a power cut
            }
            if (err) return err;
            (*out)[name] = std::move(e);
        }
        return 0;
    }

    // The durable tree, parents first. A directory reachable twice (renames
    // synced in one directory but not in the other) is taken once.
    void walk(std::vector<TreeItem>& items, std::map<uint64_t, FileRec*>* files) {
        std::set<uint64_t> seen;
        std::function<void(const DirRec&, const std::string&)> rec = [&](const DirRec& d, const std::string& prefix) {
            for (auto& [name, e] : d.entries) {
                TreeItem it;
                it.path = prefix + name;
                if (e.kind == Entry::DIR) {
                    if (!seen.insert(e.dir->id).second) continue;
                    it.kind = 'd';
                    it.mode = e.dir->mode;
                    items.push_back(it);
                    rec(*e.dir, it.path + "/");
                } else if (e.kind == Entry::FILE) {
                    it.kind = 'f';
                    it.mode = e.file->mode;
                    it.id = e.file->id;
                    (*files)[it.id] = e.file.get();
                    items.push_back(it);
                } else {
                    it.kind = 'l';
                    it.target = e.target;
                    items.push_back(it);
                }
            }
        };
        seen.insert(root_dir_->id);
        rec(*root_dir_, "");
    }

    int write_tree() {
        if (shadow_.empty()) return 0;
        std::vector<TreeItem> items;
        std::map<uint64_t, FileRec*> files;
        walk(items, &files);
        std::string text = std::string(kTreeHeader) + "\n";
        char buf[64];
        for (const TreeItem& it : items) {
            if (it.kind == 'd') {
                snprintf(buf, sizeof(buf), "d %o ", static_cast<unsigned>(it.mode & 07777));
                text += buf;
            } else if (it.kind == 'f') {
                snprintf(buf, sizeof(buf), "f %o %llu ", static_cast<unsigned>(it.mode & 07777),
                         static_cast<unsigned long long>(it.id));
                text += buf;
            } else {
                text += "l " + escape(it.target) + " ";
            }
            text += escape(it.path) + "\n";
        }
        std::string tmp = shadow_ + "/tree.tmp";
        int fd = raw_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return fd;
        int r = pwrite_full(fd, text.data(), text.size(), 0);
        ::close(fd);
        if (!r && ::rename(tmp.c_str(), (shadow_ + "/tree").c_str()) != 0) r = -errno;
        return r;
    }

    // What a power cut leaves of one file now.
    MemImage after_cut(const FileRec& f) {
        MemImage img;
        f.image->load(&img);
        if (!keep_pending_) return img;
        size_t last_write = SIZE_MAX;
        for (size_t i = 0; i < f.pending.size(); i++)
            if (!f.pending[i].truncate) last_write = i;
        for (size_t i = 0; i < f.pending.size(); i++) {
            const PendingOp& op = f.pending[i];
            if (op.truncate) {
                if (opts_.keep_random_unsynced && (rng_() & 1)) img.truncate(op.off);
                continue;
            }
            // The write in 512-byte pieces along sector boundaries of the file.
            std::vector<std::pair<uint64_t, uint64_t>> pieces;   // offset in file, length
            uint64_t end = op.off + op.data.size();
            for (uint64_t s = op.off; s < end;) {
                uint64_t e = std::min(end, (s / kSector + 1) * kSector);
                pieces.emplace_back(s, e - s);
                s = e;
            }
            size_t keep_prefix = SIZE_MAX;   // all pieces may survive
            if (opts_.tear_last_write && i == last_write)
                keep_prefix = pieces.size() >= 2 ? 1 + rng_() % (pieces.size() - 1) : 0;
            for (size_t k = 0; k < pieces.size(); k++) {
                bool survives;
                if (keep_prefix != SIZE_MAX)
                    survives = k < keep_prefix;
                else
                    survives = opts_.keep_random_unsynced && (rng_() & 1);
                if (survives) img.write(pieces[k].first, op.data.data() + (pieces[k].first - op.off), pieces[k].second);
            }
        }
        return img;
    }

    const std::string root_;
    const std::string shadow_;      // empty: images in memory
    const PowerCutOptions opts_;
    bool keep_pending_ = false;
    int lock_fd_ = -1;
    std::shared_ptr<std::atomic<bool>> keep_images_ = std::make_shared<std::atomic<bool>>(false);

    std::mutex mu_;
    std::map<InodeKey, std::shared_ptr<FileRec>> files_;    // live inodes
    std::map<InodeKey, std::shared_ptr<DirRec>> dirs_;
    std::shared_ptr<DirRec> root_dir_;
    std::unordered_map<int, FdInfo> fds_;
    std::vector<Injection> injections_;
    std::mt19937_64 rng_;
    uint64_t next_id_ = 1;
    std::atomic<uint64_t> fsyncs_{0};
};

// A relative path made only of ordinary names ("a/b", not "/a", "a//b", "../a").
bool plain_relative(const std::string& p) {
    if (p.empty()) return false;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        if (part.empty() || part == "." || part == "..") return false;
        i = j + 1;
    }
    return true;
}

// Copy the file `src` into the empty file `dst`, leaving zero pages as holes.
int copy_sparse(int src, int dst) {
    struct stat st;
    int r = retry([&] { return ::fstat(src, &st); });
    if (r < 0) return r;
    auto size = static_cast<uint64_t>(st.st_size);
    std::vector<uint8_t> buf(64 * 1024);
    for (uint64_t off = 0; off < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
        r = pread_full(src, buf.data(), n, off);
        if (r) return r;
        for (size_t p = 0; p < n; p += kPage) {
            size_t m = std::min<size_t>(kPage, n - p);
            if (!all_zero(buf.data() + p, m) && (r = pwrite_full(dst, buf.data() + p, m, off + p))) return r;
        }
        off += n;
    }
    r = retry([&] { return ::ftruncate(dst, static_cast<off_t>(size)); });
    return r < 0 ? r : 0;
}

// Parse the tree file of a shadow folder.
int read_tree(const std::string& shadow, std::vector<TreeItem>* items) {
    int fd = raw_open((shadow + "/tree").c_str(), O_RDONLY);
    if (fd < 0) return fd;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = retry([&] { return ::read(fd, buf, sizeof(buf)); });
        if (n < 0) {
            ::close(fd);
            return static_cast<int>(n);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t pos = 0;
    bool header = true;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) return -EINVAL;   // a tree is complete or absent
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (header) {
            if (line != kTreeHeader) return -EINVAL;
            header = false;
            continue;
        }
        std::vector<std::string> f;
        for (size_t i = 0; i <= line.size();) {
            size_t sp = line.find(' ', i);
            if (sp == std::string::npos) sp = line.size();
            f.push_back(line.substr(i, sp - i));
            i = sp + 1;
        }
        TreeItem it;
        std::string path;
        if (f.size() == 3 && (f[0] == "d" || f[0] == "l")) {
            it.kind = f[0][0];
            if (it.kind == 'd')
                it.mode = static_cast<mode_t>(strtoul(f[1].c_str(), nullptr, 8));
            else if (!unescape(f[1], &it.target))
                return -EINVAL;
            path = f[2];
        } else if (f.size() == 4 && f[0] == "f") {
            it.kind = 'f';
            it.mode = static_cast<mode_t>(strtoul(f[1].c_str(), nullptr, 8));
            it.id = strtoull(f[2].c_str(), nullptr, 10);
            path = f[3];
        } else {
            return -EINVAL;
        }
        // The tree is ours, but a path must still stay inside the root.
        if (!unescape(path, &it.path) || !plain_relative(it.path)) return -EINVAL;
        items->push_back(std::move(it));
    }
    return header ? -EINVAL : 0;
}

std::unique_ptr<PowerCutFs> make(const std::string& root, const std::string& shadow, const PowerCutOptions& opts) {
    std::string r = real_path(root);
    if (r.empty()) return nullptr;
    std::string s;
    if (!shadow.empty()) {
        // Neither may contain the other: the scan and the wipe would eat the shadow.
        auto inside = [](const std::string& a, const std::string& b) {
            return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/') ||
                   b == "/";
        };
        s = normalize(shadow.c_str());
        if (inside(s, r) || inside(r, s) || mkdir_p(s) != 0) return nullptr;
        s = real_path(s);
        if (s.empty() || inside(s, r) || inside(r, s)) return nullptr;
    }
    auto fs = std::make_unique<PowerCut>(r, s, opts);
    if (!s.empty() && fs->init_shadow() != 0) return nullptr;
    if (fs->scan() != 0) return nullptr;
    return fs;
}

}  // namespace

std::unique_ptr<PowerCutFs> PowerCutFs::create(const std::string& root, const PowerCutOptions& opts) {
    return make(root, "", opts);
}

std::unique_ptr<PowerCutFs> PowerCutFs::create_shadowed(const std::string& root, const std::string& shadow) {
    // The shadow holds exactly the synced state.
    PowerCutOptions opts;
    opts.keep_random_unsynced = false;
    opts.tear_last_write = false;
    return make(root, shadow, opts);
}

}  // namespace qox

int qox_powercut_restore(const char* root, const char* shadow) {
    using namespace qox;
    std::vector<TreeItem> items;
    int r = read_tree(shadow, &items);
    if (r) return r;
    r = mkdir_p(normalize(root));
    if (r) return r;
    std::string images = std::string(shadow) + "/images/";
    return materialize(normalize(root), items, [&](const TreeItem& it, int fd) {
        int src = raw_open((images + std::to_string(it.id)).c_str(), O_RDONLY);
        if (src < 0) return src;
        int e = copy_sparse(src, fd);
        ::close(src);
        return e;
    });
}
