// The sequence-number cache of the object server.
#include "sn_cache.h"

#include "qox/base.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "os_format.h"

namespace {

// Keeps a maximum per slot in a flat table without storing ids, so a lookup may return a colliding
// object's higher number but not a lower one than was recorded.
uint64_t slot_of(const qox_stor_sn_cache* c, const uint8_t* obj_id) {
    return qox_get_le64(obj_id + os_fmt::OBJ_ID_SIZE - 8) & (c->n - 1);
}

}  // namespace

void qox_stor_sn_cache_init(qox_stor_sn_cache* c, uint32_t n) {
    // The slot mask `n - 1` needs a power of two: 8 & 7 is 0, while 12 & 11 is 8 and is refused.
    if (QOX_UNLIKELY(n == 0 || (n & (n - 1)) != 0)) qox_bug("sequence-number cache of %u slots", n);
    c->slots = static_cast<uint64_t*>(qox_zalloc(sizeof(uint64_t) * n));
    if (!c->slots) qox_alloc_failed();
    c->n = n;
}

void qox_stor_sn_cache_update(qox_stor_sn_cache* c, const uint8_t* obj_id, uint64_t sn) {
    uint64_t& v = c->slots[slot_of(c, obj_id)];
    if (sn > v) v = sn;
}

uint64_t qox_stor_sn_cache_lookup(const qox_stor_sn_cache* c, const uint8_t* obj_id) {
    return c->slots[slot_of(c, obj_id)];
}

void qox_stor_sn_cache_fini(qox_stor_sn_cache* c) {
    // The count is zeroed below, so a second call stops here.
    if (QOX_UNLIKELY(c->n == 0 || (c->n & (c->n - 1)) != 0)) qox_bug("sequence-number cache not initialised");
    qox_free(c->slots);
    c->slots = nullptr;
    c->n = 0;
}
