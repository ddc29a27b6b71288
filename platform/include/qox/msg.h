// Messages: the unit that sockets send and receive and that the RPC engine
// carries. A message has a size (its bytes on the wire), a count of bytes
// already transferred, a status word, an optional inline area (small
// headers), and either one contiguous data area or a chunk callback through
// which the socket gathers the bytes to send or scatters the bytes it
// receives. Its completion runs exactly once, on the loop.
//
// Status word: bits 0..30 an error code (0 success), bit 31 set when the
// code was raised by the transport or RPC engine rather than by the peer.
//
// Data areas come from size-class pools and are reused; a clone shares the
// data of its original (reference counted).
#pragma once

#include <atomic>
#include <cstdint>

#include "qox/base.h"
#include "qox/list.h"
#include "qox/rbtree.h"

struct qox_msg;
// For byte position `pos` of the message (pos < size), point *ptr at the
// place that holds (send) or receives (receive) that byte; return how many
// bytes from there are contiguous (at least 1).
typedef uint32_t (*qox_msg_chunk_fn)(qox_msg* m, uint32_t pos, uint8_t** ptr);
typedef void (*qox_msg_complete_fn)(qox_msg* m);

#define QOX_MSG_STATUS_ENGINE 0x80000000u
inline uint32_t qox_msg_err(uint32_t status) { return status & 0x7fffffffu; }

struct qox_msg_data;   // shared, reference-counted data area

struct qox_msg {
    qox_list link;              // on the queue of whoever holds it now
    uint32_t size;              // bytes on the wire
    uint32_t done;              // bytes transferred; a receive starts at the bytes already present
    uint32_t status;            // status word (above)
    uint32_t inline_size;       // capacity of the inline area
    uint8_t* data;              // contiguous data (null when get_chunk is used)
    qox_msg_chunk_fn get_chunk; // gather/scatter; null: use `data`
    qox_msg_complete_fn complete;
    void* priv[2];              // owner's private pointers
    qox_msg* response;          // RPC: the response attached on completion
    void* conn;                 // RPC: the connection it came or was sent on; when the RPC
                                // engine set it, a reference dropped when the message is
                                // freed (qox/rpc.h)
    qox_msg_data* shared;       // internal: the data area's owner
    uint8_t* inline_area;       // the inline bytes (inside the allocation)

    // The RPC engine's bookkeeping while it holds the message (never the owner's).
    qox_msg_complete_fn rpc_done;   // the owner's completion, put back before it runs
    qox_list rpc_link;              // a client's wait queue or a connection's calls in flight
    rb_node rpc_node;               // a connection's calls in flight, by xid
    uint64_t rpc_deadline_ms;       // when a call without reply times out
    uint64_t rpc_xid[2];            // its xid, kind bits cleared (the in-flight tree's key)
    uint32_t rpc_state;
    uint32_t rpc_final;             // status decided while the socket still held it

    // I/O holds (qox_msg_io_start/sched/end in qox/rpc.h); loop thread only.
    uint32_t io_holds;
    uint32_t io_started;
    qox_msg_complete_fn io_done;
};

// A message with `data_size` bytes of contiguous data and `inline_size`
// bytes of inline area; size = data_size, done = 0, status 0. Null when no
// memory.
QOX_EXPORT qox_msg* qox_msg_alloc(uint32_t data_size, uint32_t inline_size);
// A new message sharing `m`'s data (same size); null when no memory.
QOX_EXPORT qox_msg* qox_msg_clone(qox_msg* m);
// Free the message (and its attached response); the data area goes back to
// its pool when the last sharer is freed. A connection reference the RPC
// engine gave the message (m->conn) is dropped.
QOX_EXPORT void qox_msg_free(qox_msg* m);

// The names the rest of the system uses for the two directions.
QOX_EXPORT qox_msg* qox_alloc_input_msg(uint32_t size);
QOX_EXPORT qox_msg* qox_alloc_output_msg(uint32_t size);
QOX_EXPORT void qox_free_msg(qox_msg* m);

// Bytes and blocks currently kept in the pools for reuse (for counters and
// tests).
QOX_EXPORT void qox_msg_pool_stats(uint64_t* cached_bytes, uint64_t* cached_blocks);
