// Reading the module list "auth.modules".
//
// One module a line: the module name, three words that are not passed on
// (kept for compatibility of the file), then the module's own arguments.
// Lines are split by shell word expansion (quotes, escapes, variables) but
// never with command substitution: a list must not be able to run
// anything, and an undefined variable is an error rather than an empty word.
#include <fcntl.h>
#include <wordexp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth_internal.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/paths.h"
#include "qox_auth.h"

namespace {

// Lines are taken at most this many characters at a time; the rest of a
// longer line is read as the next line.
constexpr size_t kLineMax = 255;

// Buffered line reader over a backend descriptor.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // Next line (with its newline, when it had one within kLineMax
    // characters) into `out`, NUL-terminated. False at end of file or on a
    // read error.
    bool next(char (&out)[kLineMax + 1]) {
        size_t n = 0;
        while (n < kLineMax) {
            if (pos_ == end_ && !fill()) break;
            char c = buf_[pos_++];
            out[n++] = c;
            if (c == '\n') break;
        }
        out[n] = '\0';
        return n > 0;
    }

private:
    bool fill() {
        ssize_t r = qox_fs_read(fd_, buf_, sizeof buf_);
        if (r <= 0) {
            if (r < 0) qox_log(2, "[resolve_auth_module] read failed - %s", qox_strerror(static_cast<int>(r)));
            return false;
        }
        pos_ = 0;
        end_ = static_cast<size_t>(r);
        return true;
    }

    int fd_;
    char buf_[4096];
    size_t pos_ = 0;
    size_t end_ = 0;
};

// Open the list: the given path, else the private directory's list when
// there is one, else the default list. A descriptor or -1.
int open_list(const char* path) {
    char priv[QOX_AUTH_PATH_MAX + 32];
    if (!path) {
        const char* dir = qox_auth_get_private_dir();
        if (dir[0] != '\0') {
            snprintf(priv, sizeof priv, "%s/auth.modules", dir);
            int fd = qox_fs_open(priv, O_RDONLY | O_CLOEXEC, 0);
            if (fd >= 0) return fd;
            qox_log(9, "Unable open file %s - %s", priv, qox_strerror(fd));
        }
        path = qox_sys_path("/etc/dovranix/auth.modules");
    }
    int fd = qox_fs_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        qox_log(2, "Unable open file %s - %s", path, qox_strerror(fd));
        return -1;
    }
    return fd;
}

// Words of one line; freed with the object.
class Words {
public:
    ~Words() {
        if (held_) wordfree(&we_);
    }
    // 0, or the wordexp error.
    int expand(const char* line) {
        int rc = wordexp(line, &we_, WRDE_NOCMD | WRDE_UNDEF);
        // glibc leaves a partial result to free only on WRDE_NOSPACE.
        held_ = rc == 0 || rc == WRDE_NOSPACE;
        return rc;
    }
    size_t count() const { return we_.we_wordc; }
    char* at(size_t i) const { return we_.we_wordv[i]; }

private:
    wordexp_t we_{};
    bool held_ = false;
};

// One pass over the list; see qox_read_auth_module_cfg. A module asked for
// that is not `required` may be absent from the list without that being
// logged as an error.
int read_list(const char* name, const char* path, qox_auth_load_cb load, bool required) {
    qox::Fd fd(open_list(path));
    if (!fd.valid()) return -1;

    LineReader reader(fd.get());
    char line[kLineMax + 1];
    int loaded = 0;
    bool matched = false;
    while (reader.next(line)) {
        if (line[0] == '\n' || line[0] == '\0' || line[0] == '#') continue;
        if (char* nl = strchr(line, '\n')) *nl = '\0';

        Words words;
        if (words.expand(line) != 0) {
            qox_log(2, "[resolve_auth_module] unable parse line '%s', skip it", line);
            continue;
        }
        if (words.count() == 0) continue;
        if (name && strcmp(words.at(0), name) != 0) continue;
        matched = true;

        // The second to fourth words of a line are not passed on: the
        // module gets the library's cluster name and directories instead.
        char* argv[QOX_AUTH_ARGV_MAX + 1];
        int argc = 0;
        argv[argc++] = words.at(0);
        argv[argc++] = const_cast<char*>(qox_auth_get_cluster_name());
        argv[argc++] = const_cast<char*>(qox_auth_get_private_dir());
        argv[argc++] = const_cast<char*>(qox_auth_get_keys_dir());
        for (size_t i = 4; i < words.count() && argc < QOX_AUTH_ARGV_MAX; i++) argv[argc++] = words.at(i);
        argv[argc] = nullptr;

        if (load(argc, argv) < 0)
            qox_log(2, "[resolve_auth_module] unable load module '%s'", words.at(0));
        else
            loaded++;
        if (name) break;
    }

    if (name && loaded == 0) {
        if (required || matched)
            qox_log(0, "[resolve_auth_module] no entry found for '%s'", name);
        else
            qox_trace(7, "[resolve_auth_module] module '%s' not listed", name);
        return -1;
    }
    return 0;
}

}  // namespace

int qox_read_auth_module_cfg(const char* name, const char* path, qox_auth_load_cb load) {
    return read_list(name, path, load, true);
}

int qox_auth_detail::load_listed_module_locked(const char* name) {
    return read_list(name, nullptr, load_module_locked, false);
}
