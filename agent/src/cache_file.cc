// The cache files through the file backend (see cache_file.h).
#include "cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "qox/fs.h"
#include "qox/log.h"
#include "qox/msg.h"
#include "qox/util.h"

namespace {

// Write all of `data` at `off`.
int write_at(int fd, const uint8_t* data, size_t len, off_t off) {
    // Short writes are resumed where they stopped: if 10 of 24 bytes at offset 0 go out, the next
    // call writes the remaining 14 at offset 10.
    size_t done = 0;
    while (done < len) {
        ssize_t n = qox_fs_pwrite(fd, data + done, len - done, off + static_cast<off_t>(done));
        if (n < 0) return static_cast<int>(n);
        // A write that makes no progress counts as an I/O error, otherwise the loop would never
        // end.
        if (n == 0) return -EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Create "<path>.XXXXXX" exclusively, as mkstemp does, through the backend.
int make_temp(const std::string& path, std::string* tmp) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        // Six characters allow 62^6, about 5.7e10, combinations, so one 64-bit random number
        // supplies them all, one base-62 digit at a time.
        uint64_t r = qox_random();
        std::string name = path + ".";
        for (int i = 0; i < 6; i++) {
            name.push_back(kChars[r % 62]);
            r /= 62;
        }
        int fd = qox_fs_open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name collision is worth another try; every other result, a descriptor or an
        // error, goes back to the caller at once.
        if (fd == -EEXIST) continue;
        *tmp = name;
        return fd;
    }
    return -EEXIST;
}

}  // namespace

void cache_header_put(const cache_header& h, uint8_t* image) {
    qox_put_le64(image, h.length);
    qox_put_le64(image + 8, h.count);
    qox_put_le64(image + 16, h.sn);
}

cache_header cache_header_get(const uint8_t* image) {
    return {qox_get_le64(image), qox_get_le64(image + 8), qox_get_le64(image + 16)};
}

int cache_file_save(const std::string& path, std::span<const uint8_t> image) {
    qox_assert(image.size() >= kCacheHeader);
    std::string tmp;
    int fd = make_temp(path, &tmp);
    if (fd < 0) {
        qox_trace(1, "Can't open file %s.XXXXXX - %s", path.c_str(), qox_strerror(fd));
        return fd;
    }
    // Usable only while fd is open. After the close below, the error paths unlink by themselves,
    // as a second close could hit a descriptor reused elsewhere.
    auto fail = [&](int err) {
        qox_fs_close(fd);
        qox_fs_unlink(tmp.c_str());
        return err;
    };
    int rc = write_at(fd, image.data(), kCacheHeader, 0);
    if (rc < 0) {
        qox_trace(1, "Can't write header - %s", qox_strerror(rc));
        return fail(rc);
    }
    rc = write_at(fd, image.data() + kCacheHeader, image.size() - kCacheHeader, kCacheHeader);
    if (rc < 0) {
        qox_trace(1, "Can't write content in %s - %s", tmp.c_str(), qox_strerror(rc));
        return fail(rc);
    }
    // The data has to reach the disk before the rename, or a power cut could leave the final name
    // on an incomplete file.
    rc = qox_fs_fsync(fd);
    if (rc < 0) {
        qox_trace(1, "fsync failed - %s", qox_strerror(rc));
        return fail(rc);
    }
    rc = qox_fs_close(fd);
    if (rc < 0) {
        qox_trace(1, "Can't close file %s - %s", tmp.c_str(), qox_strerror(rc));
        qox_fs_unlink(tmp.c_str());
        return rc;
    }
    rc = qox_fs_rename(tmp.c_str(), path.c_str());
    if (rc < 0) {
        qox_trace(1, "Can't rename '%s'->'%s' - %s", tmp.c_str(), path.c_str(), qox_strerror(rc));
        qox_fs_unlink(tmp.c_str());
        return rc;
    }
    // Only the directory's sync makes the replacement survive a power cut.
    rc = qox_fs_fsync_parent(path.c_str());
    // A failure here is returned although the path already names the new image; the temporary name
    // is gone by then, so nothing is unlinked.
    if (rc < 0) qox_trace(1, "fsync failed - %s", qox_strerror(rc));
    return rc;
}

int cache_file_read(const std::string& path, std::vector<uint8_t>* image) {
    image->clear();
    qox::Fd fd(qox_fs_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.valid()) return fd.get();
    struct stat st {};
    int rc = qox_fs_fstat(fd.get(), &st);
    if (rc < 0) return rc;
    // The size is a snapshot. If the file turns out shorter, the read loop stops at its end and
    // the vector is cut to the bytes got; growth after the fstat is not read.
    image->resize(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0));
    size_t got = 0;
    while (got < image->size()) {
        ssize_t n = qox_fs_pread(fd.get(), image->data() + got, image->size() - got, static_cast<off_t>(got));
        if (n < 0) return static_cast<int>(n);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    image->resize(got);
    return 0;
}
