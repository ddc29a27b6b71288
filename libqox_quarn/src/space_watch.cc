// Free-space watch (see qox_quarn/space_watch.h).
#include "qox_quarn/space_watch.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "qox/clock.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox/util.h"
#include "qox_quarn/journal.h"
#include "qox_quarn/stor_err.h"

namespace {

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

}  // namespace

uint64_t qox_stor_space_reserve_for(uint64_t size) {
    return std::clamp(size / 32, QOX_STOR_SPACE_RESERVE_MIN, QOX_STOR_SPACE_RESERVE_MAX);
}

int qox_stor_space_init(qox_stor_space* s, qox_process* p, const char* dir) {
    *s = qox_stor_space{};
    struct statvfs v {};
    if (statvfs(dir, &v) != 0) return -errno;
    s->dir = qox_strdup(dir);
    if (!s->dir) qox_alloc_failed();
    s->reserve = qox_stor_space_reserve_for(static_cast<uint64_t>(v.f_blocks) * v.f_frsize);
    journal_set_space_floor(s->reserve);
    init_timer(&s->timer, p, space_timer_cb, s);
    s->started = 1;
    qox_stor_space_sample(s);
    mod_timer(&s->timer, qox_period_ms(QOX_STOR_SPACE_PERIOD_MS));
    return 0;
}

void qox_stor_space_fini(qox_stor_space* s) {
    if (!s->started) return;
    del_timer_sync(&s->timer);
    qox_free(s->dir);
    *s = qox_stor_space{};
}

void qox_stor_space_sample(qox_stor_space* s) {
    struct statvfs v {};
    if (statvfs(s->dir, &v) != 0) {
        // Keep the last sample: a failing statvfs says nothing about space.
        qox_trace(7, "statvfs %s: %s", s->dir, qox_strerror(errno));
        return;
    }
    const uint64_t avail = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
    s->avail = avail;
    s->taken = 0;
    if (avail < s->reserve) {
        enter_low(s, avail);
    } else if (s->low && avail >= resume_level(s)) {
        s->low = 0;
        qox_log(0, "space on %s available again: %llu bytes; taking writes (%llu refused meanwhile)", s->dir,
                static_cast<unsigned long long>(avail), static_cast<unsigned long long>(s->refused));
    }
}

uint32_t qox_stor_space_admit(qox_stor_space* s, uint64_t bytes) {
    if (!s->started) return 0;
    const uint64_t used = s->reserve + s->taken;
    const uint64_t room = s->avail > used ? s->avail - used : 0;
    if (!s->low && bytes <= room) {
        s->taken += bytes;
        return 0;
    }
    // From the first refusal on every write is refused, until a sample
    // finds the reserve and a quarter more free: clients see one state of
    // the disk, not large writes refused beside small ones taken.
    enter_low(s, s->avail > s->taken ? s->avail - s->taken : 0);
    s->refused++;
    return QOX_ERR_NO_SPACE;
}
