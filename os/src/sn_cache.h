// The per-object cache of the highest commit sequence number of any change
// since the server started, kept in memory only. Objects whose ids share a
// slot (the last 8-byte word of the id masked by the slot count) share its
// value, so a value is never below the highest number of any of them.
// After a restart every slot is 0: the new storage epoch tells clients
// that older numbers no longer apply.
#pragma once

#include <cstdint>

struct qox_stor_sn_cache {
    uint64_t* slots;
    uint32_t n;         // a power of two
};

// n must be a non-zero power of two (a broken invariant otherwise).
void qox_stor_sn_cache_init(qox_stor_sn_cache* c, uint32_t n);
void qox_stor_sn_cache_update(qox_stor_sn_cache* c, const uint8_t* obj_id, uint64_t sn);
uint64_t qox_stor_sn_cache_lookup(const qox_stor_sn_cache* c, const uint8_t* obj_id);
void qox_stor_sn_cache_fini(qox_stor_sn_cache* c);
