// The name server's part of garbage collection: when a name stops
// referencing an object (the name is deleted or replaced), a gc_obj_del
// entry keyed by the location's GC id goes into the GC index in the same
// transaction, so that the object's reference is removed later; and the drop
// message 0x1008 deletes GC ids.
//
// GC entry (value of the GC index, key the 16-byte GC id):
//   0 u32 operation (1 gc_obj_del), 4 u32 0, 8 u64 storage epoch and 16 u64
//   arrival time of the request that added it, 24 the 72-byte location,
//   96 u16 name length, 98 u16 prefix length, 100 u32 name offset (all 0:
//   no name), 104 the name.
#pragma once

#include <cstdint>

struct ns_service;
struct qox_stor_req;

inline constexpr uint32_t NS_GC_ENTRY_SIZE = 104;
inline constexpr uint32_t NS_GC_OBJ_DEL = 1;

struct ns_gc {
    uint64_t added;
};

void ns_gc_init(ns_service* ns);
void ns_gc_fini(ns_service* ns);
// MD5 of the location; an all-zero digest becomes the id whose second word is 1.
void ns_gc_make_id(const uint8_t* loc, uint8_t* id);
// Whether `id` may be added: 0 yes, 1 the request waits, -1 it failed (70
// when the id is recorded already).
int ns_gc_prepare(ns_service* ns, qox_stor_req* req, const uint8_t* id);
// Add a gc_obj_del entry in the request's transaction (an entry already
// there stays). The context's status: 0, 1 or -1.
int ns_gc_add(ns_service* ns, qox_stor_req* req, const uint8_t* id, const uint8_t* loc);
// Handler of 0x1008.
void ns_req_gc_drop(qox_stor_req* req);
