// FastCGI name-value pairs: the incremental PARAMS decoder, the per-request
// parameter store (a red-black tree ordered by name with strcmp; equal names
// are all kept) and the pair encoder.
//
// Limits: one pair may hold at most FCGI_PAIR_MAX bytes of name and value,
// one request at most FCGI_PARAMS_MAX bytes over all its pairs (far above
// the largest header block a web server forwards). Lengths are added up in
// 64 bits. Beyond a limit the decoder fails, and the connection with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qox/rbtree.h"

enum : uint64_t {
    FCGI_PAIR_MAX = 1u << 20,
    FCGI_PARAMS_MAX = 8u << 20,
};

// One received pair. `key` holds the name and a NUL, `value` points right
// behind it at the value and a NUL (both inside this allocation). A name or
// value holding a zero byte reads as cut there; the lengths give the sizes.
struct qox_fcgi_param {
    rb_node node;
    uint32_t key_len;
    uint32_t value_len;
    char* value;
    char key[];
};

typedef void (*fcgi_pair_fn)(qox_fcgi_param* pair, void* user);

// Incremental decoder state.
struct qox_fcgi_params_parser {
    uint32_t state;             // length bytes wanted in `len` (2, 5 or 8), 0 while filling a pair
    uint32_t have;              // length bytes collected
    uint64_t need;              // bytes still to copy into the pair
    char* wp;                   // where they go
    qox_fcgi_param* pair;       // the pair being filled
    fcgi_pair_fn cb;
    void* user;
    uint64_t total;             // name and value bytes decoded so far
    uint8_t len[8];
};

// A decoder that stores each complete pair into `store`; null when no memory.
qox_fcgi_params_parser* fcgi_allocate_params_parser(rb_root* store);
// The same with a callback of one's own (the parser does not free pairs it
// handed over).
void fcgi_params_parser_init(qox_fcgi_params_parser* p, fcgi_pair_fn cb, void* user);
// Feed content; `len` (all consumed), or -1 when a pair cannot be allocated
// or a limit is passed.
[[nodiscard]] long fcgi_parser_put_data(qox_fcgi_params_parser* p, const uint8_t* data, size_t len);
// Release the decoder and a pair it was still filling.
void fcgi_free_params_parser(qox_fcgi_params_parser* p);
void fcgi_params_parser_fini(qox_fcgi_params_parser* p);

// Insert into a store (before existing equal names).
void fcgi_params_insert(rb_root* store, qox_fcgi_param* pair);
// Release every pair of a store.
void fcgi_free_params(rb_root* store);
// Exact lookup by name; the first equal one met from the root.
qox_fcgi_param* fcgi_params_find(const rb_root* store, const char* name);
// First pair whose name is strictly greater than `text`.
qox_fcgi_param* fcgi_params_next(const rb_root* store, const char* text);
// Decode GET_VALUES content into a store. 0, or -1 (malformed or no memory;
// the store then holds what was decoded).
int fcgi_parse_values(rb_root* store, const uint8_t* data, size_t len);

// Encode one pair at `dst`: bytes written, or -1 (nothing written) when it
// does not fit.
long fcgi_serialize_pair(const char* name, const char* value, uint8_t* dst, size_t dst_size);
long fcgi_serialize_param(const qox_fcgi_param* pair, uint8_t* dst, size_t dst_size);
