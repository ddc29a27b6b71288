// Named items (quarn_item, quarn_req.h) and the wrappers that turn one into
// a client-API op of the request: put, query of the name, query of the
// object behind it, delete, update of the name's metadata.
//
// Every wrapper allocates the op (out of memory ends the process), sets
// its completion and the request's `gw_req_id` as its context word, makes
// it the request's `pending_op`, copies the name (and the blobs it sends)
// into the payload and submits it. The payload holds 13344 bytes: callers
// never build more (a larger item is a broken invariant).
#pragma once

#include "quarn_req.h"

struct quarn_op;
struct quarn_op_buf;
typedef void (*quarn_op_done_fn)(quarn_op* op);

quarn_item* alloc_quarn_item();
void free_quarn_item(quarn_item* it);
// Two fresh epochs: the name's and the object's.
void init_quarn_item_epoch(quarn_item* it);
// "/b/<bucket>/", its own directory prefix.
void init_quarn_item_bucket_name(quarn_item* it, const char* bucket);

// Put of the name with its metadata blob (meta, meta_len) and, by
// data_kind, its object:
//   0  none: the name only;
//   2  an object whose whole data is blob2 (`size` bytes, 1 to 4031), sent
//      with the object's create;
//   1  an object of `size` bytes streamed from `offset`: the op lends data
//      buffers to `write_cb` (quarn_api.h tells the rules: fill in object
//      order, mark the last, hand every buffer back once; buffers lent after
//      the last come back empty). With item flag QUARN_ITEM_UPTO the stream
//      may end before `size` and the object takes the size reached.
// An object carries `stat_id` and `owner_id` (never 0). Item flag 2 lets
// the put replace an existing name, item flag 8 has the name server check
// parent_version.
quarn_op* put_quarn_item(quarn_req* r, const quarn_item* it, quarn_op_done_fn done,
                         void (*write_cb)(quarn_op_buf* b) = nullptr);
// A finished put of an object (kept with quarn_op_acquire) made again for
// another name: only the name is created, pointing at the object the first
// run made (its location stays whatever the new name or epoch). The name,
// epoch, name flags, metadata blob and item flags come from `it`. The
// caller's reference passes to the API.
quarn_op* restart_put_quarn_item(quarn_req* r, quarn_op* op, const quarn_item* it, quarn_op_done_fn done);
// Query of the name (record header and data).
quarn_op* query_quarn_item(quarn_req* r, const quarn_item* it, quarn_op_done_fn done);
// Query of the object at the location of name_hdr.
quarn_op* query_quarn_object(quarn_req* r, const quarn_item* it, quarn_op_done_fn done);
// Delete of the name; a non-zero epoch must still be the name's.
quarn_op* delete_quarn_item(quarn_req* r, const quarn_item* it, quarn_op_done_fn done);
// New metadata for the name whose header name_hdr holds (its epoch is the
// expected one; the name gets a fresh epoch).
quarn_op* update_quarn_name_item(quarn_req* r, const quarn_item* it, quarn_op_done_fn done);
