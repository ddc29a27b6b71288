// What the object server asks of the garbage collector (qox_quarn/gc.h) and
// of the framework client: GC ids, entries in the request's transaction, hot
// items, the drop message, and whether a configuration is known. Object
// locations and ids are read where messages carry them (byte pointers).
#pragma once

#include <cstdint>

#include "qox_quarn/qox_quarn_req.h"

struct os_service;

enum : uint32_t {
    OS_GC_OBJ_DEL = 1,
    OS_GC_OBJ_REF = 2,
};

void os_gc_init(os_service* os);
// Stop scanning (shutdown); entries in flight finish on their own.
void os_gc_fini(os_service* os);
// The GC id of a 72-byte object location.
void os_gc_make_id(const uint8_t* loc, uint8_t id[16]);
// 0 the id may be added; 1 waiting; -1 failed (70: already recorded).
int os_gc_prepare(os_service* os, qox_stor_req* req, const uint8_t* id);
// Record an entry in the request's transaction: 0 done; 1 waiting; -1
// failed (the request's error is set). Called first in a change phase, so
// that a wait changes nothing.
int os_gc_add(os_service* os, qox_stor_req* req, const uint8_t* id, uint32_t op, const uint8_t* loc,
              const uint8_t* name_descr, const uint8_t* name_base);
// The context's status: 0 found, 1 waiting, -1 failed (8 when absent).
int os_gc_lookup_id(os_service* os, qox_stor_req* req, const uint8_t* id);
int os_gc_drop_id(os_service* os, qox_stor_req* req, const uint8_t* id);
// 1 when the collector works on this id right now.
int os_gc_chk_pending(os_service* os, const uint8_t* id, const uint8_t* loc);
void os_gc_hot_item(os_service* os, const uint8_t* obj_id);
int os_gc_is_hot_item(os_service* os, const uint8_t* obj_id);
// The handler of the drop message 0x1008.
void os_gc_drop(os_service* os, qox_stor_req* req);

// The framework client.
int os_fw_init(os_service* os);
void os_fw_fini(os_service* os);
// The applied configuration epoch; 0 while none is known.
uint64_t os_cfg_epoch(os_service* os);
