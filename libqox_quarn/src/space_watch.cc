// Free-space watch (see qox_quarn/space_watch.h).
#include "qox_quarn/space_watch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qox/clock.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/paths.h"
#include "qox/util.h"
#include "qox_quarn/journal.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/stor_err.h"

// The slots are shared with the other processes of the host, which run the
// same build: little-endian words updated with atomic operations.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr char kLedgerMagic[16] = "quarn space v1";
constexpr uint64_t kLedgerSize = uint64_t{QOX_STOR_SPACE_SLOTS} * QOX_STOR_SPACE_SLOT_SIZE;

// The process's watch for what its server writes on its own.
std::atomic<qox_stor_space*> g_watch{nullptr};

uint64_t* slot_bytes(const qox_stor_space_ledger* l, uint32_t slot) {
    return reinterpret_cast<uint64_t*>(l->map + uint64_t{slot} * QOX_STOR_SPACE_SLOT_SIZE);
}

// A lock on the byte range of `slot` (F_WRLCK to take, F_UNLCK to give back).
struct flock slot_range(uint32_t slot, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(uint64_t{slot} * QOX_STOR_SPACE_SLOT_SIZE);
    fl.l_len = QOX_STOR_SPACE_SLOT_SIZE;
    return fl;
}

// The slot's owner lives: its lock is held (by an open file description
// other than ours).
bool slot_live(const qox_stor_space_ledger* l, uint32_t slot) {
    struct flock fl = slot_range(slot, F_WRLCK);
    if (fcntl(l->fd, F_OFD_GETLK, &fl) != 0) return true;   // cannot tell: count it
    return fl.l_type != F_UNLCK;
}

void ledger_unmap(qox_stor_space_ledger* l) {
    if (l->map) munmap(l->map, kLedgerSize);
    l->map = nullptr;
    if (l->fd >= 0) qox_fs_close(l->fd);   // gives the slot's lock back
    l->fd = -1;
}

// The mapping may be touched: the file still holds every slot. A file cut
// short under the mapping would end the process (SIGBUS) at the next touch
// of a page past its end, so the size is looked at before every use; a
// ledger cut short is dropped and the watch counts its own bytes from then
// on (`local` holds them either way).
bool ledger_usable(qox_stor_space_ledger* l) {
    if (!l->map) return false;
    struct stat st {};
    if (qox_fs_fstat(l->fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= kLedgerSize) return true;
    qox_log(0, "the free-space ledger shared by the servers of the host was cut short under this server "
               "(%lld bytes); counting this server's writes only",
            static_cast<long long>(st.st_size));
    ledger_unmap(l);
    return false;
}

// Publish our bytes in our slot. The slot only shows what `local` counts:
// whatever else was written there is overwritten.
void ledger_publish(qox_stor_space_ledger* l) {
    if (ledger_usable(l)) __atomic_store_n(slot_bytes(l, l->slot), l->local, __ATOMIC_SEQ_CST);
}

void ledger_close(qox_stor_space_ledger* l) {
    if (ledger_usable(l)) __atomic_store_n(slot_bytes(l, l->slot), 0, __ATOMIC_SEQ_CST);
    ledger_unmap(l);
    *l = qox_stor_space_ledger{};
    l->fd = -1;
}

// Why the ledger's folder (`dir`) or file may not be used, or null: only
// the servers' user may create, replace or write it. Its folder belongs to
// that user or to root; the file to that user, with one link; neither is
// writable by group or others.
const char* ledger_refusal(const struct stat& st, bool dir) {
    if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return dir ? "not a folder" : "the ledger is not a regular file";
    if (st.st_uid != geteuid() && !(dir && st.st_uid == 0))
        return dir ? "the folder is owned by another user" : "the ledger is owned by another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return dir ? "the folder is writable by group or others" : "the ledger is writable by group or others";
    if (!dir && st.st_nlink != 1) return "the ledger has more than one link";
    return nullptr;
}

// Map the ledger of the filesystem of `dir` (of `size` bytes) and take a
// free slot. Null, or why not (then `l` counts locally; `*refused` when the
// ledger or its folder was there but may not be used).
const char* ledger_open(qox_stor_space_ledger* l, const char* dir, uint64_t size, bool* refused) {
    *l = qox_stor_space_ledger{};
    l->fd = -1;
    l->cap = size;
    *refused = false;
    struct stat st {};
    int r = qox_fs_stat(dir, &st);
    if (r != 0) return qox_strerror(r);
    const std::string folder = qox_sys_path_str("/var/run/quarn/space");
    // Made by the first server of the host (or by the installation); not
    // followed when it is a link.
    if (r = qox_fs_mkdir(folder.c_str(), 0755); r != 0 && r != -EEXIST) return qox_strerror(r);
    const int dfd = qox_fs_open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (dfd < 0) {
        *refused = dfd == -ELOOP || dfd == -ENOTDIR;
        return *refused ? "not a folder" : qox_strerror(dfd);
    }
    struct stat dst {};
    const char* why = (r = qox_fs_fstat(dfd, &dst)) != 0 ? qox_strerror(r) : ledger_refusal(dst, true);
    *refused = why && r == 0;
    char name[64];
    snprintf(name, sizeof name, "space-%llx", static_cast<unsigned long long>(st.st_dev));
    // Opened in the folder just looked at, so that neither can be swapped
    // between the look and the open. A runtime file only: nothing of it
    // needs to last, so it stays out of the file backend.
    const int fd = why ? -1 : openat(dfd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (!why && fd < 0) {
        *refused = errno == ELOOP;
        why = *refused ? "the ledger is a link" : qox_strerror(-errno);
    }
    qox_fs_close(dfd);
    if (why) return why;
    l->fd = fd;
    struct stat fst {};
    if ((r = qox_fs_fstat(fd, &fst)) != 0) why = qox_strerror(r);
    else if ((why = ledger_refusal(fst, false)) != nullptr) *refused = true;
    else if (static_cast<uint64_t>(fst.st_size) < kLedgerSize && (r = qox_fs_ftruncate(fd, kLedgerSize)) != 0)
        why = qox_strerror(r);
    if (why) {
        ledger_unmap(l);
        return why;
    }
    void* m = mmap(nullptr, kLedgerSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        why = qox_strerror(-errno);
        ledger_unmap(l);
        return why;
    }
    l->map = static_cast<uint8_t*>(m);
    // A new file is all zeros; two processes writing the magic at once write
    // the same bytes.
    static const uint8_t zeros[sizeof kLedgerMagic] = {};
    if (memcmp(l->map, zeros, sizeof zeros) == 0) memcpy(l->map, kLedgerMagic, sizeof kLedgerMagic);
    if (memcmp(l->map, kLedgerMagic, sizeof kLedgerMagic) != 0) {
        *refused = true;
        ledger_unmap(l);
        return "the file holds no ledger";
    }
    for (uint32_t slot = 1; slot < QOX_STOR_SPACE_SLOTS; slot++) {
        struct flock fl = slot_range(slot, F_WRLCK);
        if (fcntl(fd, F_OFD_SETLK, &fl) != 0) continue;
        // Ours now: what an ended owner left counts no more.
        l->slot = slot;
        __atomic_store_n(slot_bytes(l, slot), 0, __ATOMIC_SEQ_CST);
        uint32_t pid = static_cast<uint32_t>(getpid());
        memcpy(l->map + uint64_t{slot} * QOX_STOR_SPACE_SLOT_SIZE + 8, &pid, 4);
        return nullptr;
    }
    ledger_unmap(l);
    return "no free slot";
}

uint64_t ledger_own(const qox_stor_space_ledger* l) { return l->local; }

void ledger_add(qox_stor_space_ledger* l, int64_t bytes) {
    l->local += static_cast<uint64_t>(bytes);
    ledger_publish(l);
}

uint64_t plus(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Every live slot's bytes, ours (as we count them) included. Another slot
// counts for at most the filesystem's size, whatever it holds.
uint64_t ledger_sum(qox_stor_space_ledger* l) {
    if (!ledger_usable(l)) return l->local;
    uint64_t sum = l->local;
    for (uint32_t slot = 1; slot < QOX_STOR_SPACE_SLOTS; slot++) {
        if (slot == l->slot) continue;
        const uint64_t n = __atomic_load_n(slot_bytes(l, slot), __ATOMIC_SEQ_CST);
        if (n == 0) continue;
        // A slot whose owner ended keeps its last bytes until it is taken
        // again: they count for nothing.
        if (!slot_live(l, slot)) continue;
        sum = plus(sum, std::min(n, l->cap));
    }
    return sum;
}

// Space available on the watched filesystem now; false when it cannot be
// sampled.
bool avail_now(const qox_stor_space* s, uint64_t* avail) {
    struct statvfs v {};
    if (statvfs(s->dir, &v) != 0) {
        qox_trace(7, "statvfs %s: %s", s->dir, qox_strerror(errno));
        return false;
    }
    *avail = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    return true;
}

void space_timer_cb(qox_timer* t) {
    auto* s = static_cast<qox_stor_space*>(t->data);
    qox_stor_space_sample(s);
    mod_timer(&s->timer, qox_period_ms(QOX_STOR_SPACE_PERIOD_MS));
}

// Leave low-space mode only with the reserve and a quarter more free, so
// that a filesystem at the edge does not flip at every sample.
uint64_t resume_level(const qox_stor_space* s) { return s->reserve + s->reserve / 4; }

void enter_low(qox_stor_space* s, uint64_t avail) {
    if (s->low) return;
    s->low = 1;
    qox_log(0, "low space on %s: %llu bytes available, %llu kept in reserve; refusing writes until space is freed",
            s->dir, static_cast<unsigned long long>(avail), static_cast<unsigned long long>(s->reserve));
}

uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// What one look at the disk found: bytes available, and bytes pending in
// the ledger (those of the admission included).
struct SpaceLook {
    uint64_t avail;
    uint64_t pending;
};

// Takes `bytes` when `keep` bytes stay free beyond all that is pending,
// else gives them back. The bytes are published before the look: a watch
// admitting at the same moment counts these bytes, as this one counts its.
bool take_above(qox_stor_space* s, uint64_t bytes, uint64_t keep, SpaceLook* look) {
    ledger_add(&s->ledger, static_cast<int64_t>(bytes));
    uint64_t avail = s->avail;
    if (avail_now(s, &avail)) s->avail = avail;
    const uint64_t pending = ledger_sum(&s->ledger);
    *look = {avail, pending};
    if (avail >= keep && avail - keep >= pending) return true;
    ledger_add(&s->ledger, -static_cast<int64_t>(bytes));
    return false;
}

}  // namespace

uint64_t qox_stor_space_reserve_for(uint64_t size) {
    return std::clamp(size / 32, QOX_STOR_SPACE_RESERVE_MIN, QOX_STOR_SPACE_RESERVE_MAX);
}

int qox_stor_space_init(qox_stor_space* s, qox_process* p, const char* dir) {
    *s = qox_stor_space{};
    s->ledger.fd = -1;
    struct statvfs v {};
    if (statvfs(dir, &v) != 0) return -errno;
    s->dir = qox_strdup(dir);
    if (!s->dir) qox_alloc_failed();
    const uint64_t size = static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
    s->reserve = qox_stor_space_reserve_for(size);
    bool refused = false;
    if (const char* why = ledger_open(&s->ledger, dir, size, &refused); why)
        qox_log(refused ? 0 : 1,
                "free space of %s: no ledger shared with the other servers of the host (%s in %s: %s); counting "
                "this server's writes only",
                dir, refused ? "refused" : "none", qox_sys_path("/var/run/quarn/space"), why);
    journal_set_space_floor(s->reserve);
    init_timer(&s->timer, p, space_timer_cb, s);
    s->started = 1;
    g_watch.store(s);
    qox_stor_space_sample(s);
    mod_timer(&s->timer, qox_period_ms(QOX_STOR_SPACE_PERIOD_MS));
    return 0;
}

void qox_stor_space_fini(qox_stor_space* s) {
    if (!s->started) return;
    qox_stor_space* self = s;
    g_watch.compare_exchange_strong(self, nullptr);
    del_timer_sync(&s->timer);
    ledger_close(&s->ledger);
    qox_free(s->dir);
    *s = qox_stor_space{};
    s->ledger.fd = -1;
}

void qox_stor_space_sample(qox_stor_space* s) {
    uint64_t avail;
    // Keep the last sample: a failing statvfs says nothing about space.
    if (!avail_now(s, &avail)) return;
    s->avail = avail;
    // Our slot shows our bytes again, whatever was written there meanwhile.
    ledger_publish(&s->ledger);
    const uint64_t free_ = minus(avail, ledger_sum(&s->ledger));
    if (free_ < s->reserve) {
        enter_low(s, free_);
    } else if (s->low && free_ >= resume_level(s)) {
        s->low = 0;
        qox_log(0, "space on %s available again: %llu bytes; taking writes (%llu refused meanwhile)", s->dir,
                static_cast<unsigned long long>(free_), static_cast<unsigned long long>(s->refused));
    }
}

uint64_t qox_stor_space_pending(qox_stor_space* s) { return s->started ? ledger_sum(&s->ledger) : 0; }

uint32_t qox_stor_space_admit(qox_stor_space* s, uint64_t bytes) {
    if (!s->started) return 0;
    if (!s->low) {
        SpaceLook look;
        if (take_above(s, bytes, s->reserve, &look)) return 0;
        enter_low(s, minus(look.avail, look.pending - bytes));
    }
    // From the first refusal on every write is refused, until a sample
    // finds the reserve and a quarter more free: clients see one state of
    // the disk, not large writes refused beside small ones taken.
    s->refused++;
    return QOX_ERR_NO_SPACE;
}

uint32_t qox_stor_space_admit_whole(qox_stor_space* s, uint64_t bytes) {
    if (!s->started) return 0;
    SpaceLook look;
    if (!s->low && take_above(s, bytes, resume_level(s), &look)) return 0;
    s->refused++;
    return QOX_ERR_NO_SPACE;
}

uint32_t qox_stor_space_admit_req(qox_stor_space* s, qox_stor_req* req, uint64_t bytes) {
    if (QOX_UNLIKELY(req->space_bytes)) qox_bug("request %p admitted twice", static_cast<void*>(req));
    const uint32_t err = qox_stor_space_admit(s, bytes);
    if (err == 0 && s->started) {
        req->space = s;
        req->space_bytes = bytes;
    }
    return err;
}

uint32_t qox_stor_space_admit_completion_req(qox_stor_space* s, qox_stor_req* req, uint64_t bytes) {
    if (QOX_UNLIKELY(req->space_bytes)) qox_bug("request %p admitted twice", static_cast<void*>(req));
    if (!s->started) return 0;
    SpaceLook look;
    if (take_above(s, bytes, s->reserve / 2, &look)) {
        req->space = s;
        req->space_bytes = bytes;
        return 0;
    }
    s->refused++;
    return QOX_ERR_NO_SPACE;
}

void qox_stor_space_release(qox_stor_space* s, uint64_t bytes) {
    if (!s->started || bytes == 0) return;
    if (QOX_UNLIKELY(ledger_own(&s->ledger) < bytes))
        qox_bug("free-space watch of %s: %llu bytes released, %llu held", s->dir, static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(ledger_own(&s->ledger)));
    ledger_add(&s->ledger, -static_cast<int64_t>(bytes));
}

uint64_t qox_stor_space_held(void) {
    qox_stor_space* s = g_watch.load();
    return s ? ledger_sum(&s->ledger) : 0;
}

void qox_stor_space_hold(int64_t bytes) {
    qox_stor_space* s = g_watch.load();
    if (!s) return;
    // Never below zero: bytes held before this watch started are not its.
    if (bytes < 0 && s->ledger.local < static_cast<uint64_t>(-bytes)) bytes = -static_cast<int64_t>(s->ledger.local);
    ledger_add(&s->ledger, bytes);
}
