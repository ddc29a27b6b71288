// The name server's part of garbage collection (qox_quarn/gc.h): when a name
// stops referencing an object (the name is deleted or replaced), a
// gc_obj_del entry keyed by the location's GC id goes into the GC index
// (index 1) in the same transaction, and the collector later removes the
// object's reference at its object server. The drop message 0x1008 deletes
// GC ids. The name server's collector holds only gc_obj_del entries, which
// never ask for a local request.
#pragma once

#include <cstdint>

#include "qox_quarn/gc.h"

struct ns_service;
struct qox_stor_req;

struct ns_gc {
    qox_stor_gc gc;
    uint32_t started;
};

void ns_gc_init(ns_service* ns);
void ns_gc_fini(ns_service* ns);
// MD5 of the location; an all-zero digest becomes the id whose second word is 1.
void ns_gc_make_id(const uint8_t* loc, uint8_t* id);
// Whether `id` may be added: 0 yes, 1 the request waits, -1 the request
// has failed (70 when the id is recorded already; its error is set).
int ns_gc_prepare(ns_service* ns, qox_stor_req* req, const uint8_t* id);
// Add a gc_obj_del entry in the request's transaction (an entry already
// there stays). The context's status: 0, 1 or -1.
int ns_gc_add(ns_service* ns, qox_stor_req* req, const uint8_t* id, const uint8_t* loc);
// Handler of 0x1008.
void ns_req_gc_drop(qox_stor_req* req);
