// FastCGI records and name-value pairs (see fcgi_format.h, fcgi_params.h).
#include "fcgi_params.h"

#include <cstring>

#include "fcgi_format.h"
#include "qox/log.h"
#include "qox/mem.h"

// Builds fixed-size FastCGI records, and decodes and encodes name-value pairs kept in a red-black
// tree. Incoming bytes go through an incremental parser that gathers the length bytes, allocates
// one block per pair, fills it across as many calls as needed and hands the finished pair to a
// callback. With the tree as target that callback inserts the pair, and the tree then owns it
// until fcgi_free_params. A parser must be initialised before data is put in and finished
// afterwards, so that a half-filled pair is released.
const char* fcgi_type_name(unsigned type) {
    static const char* const names[] = {nullptr,       "BEGIN_REQUEST", "ABORT_REQUEST", "END_REQUEST",
                                        "PARAMS",      "STDIN",         "STDOUT",        "STDERR",
                                        "DATA",        "GET_VALUES",    "GET_VALUES_RESULT"};
    return type < QOX_ARRAY_SIZE(names) && names[type] ? names[type] : "UNKNOWN";
}

// Fills the whole record: the header takes bytes 0 to 7 and the body of 8 bytes follows without
// padding. The status is stored high byte first, so 0x01020304 becomes 01 02 03 04.
void fcgi_init_end_req(uint8_t rec[16], uint16_t id, uint32_t app_status, uint8_t protocol_status) {
    fcgi_put_header(rec, FCGI_END_REQUEST, id, 8, 0);
    rec[8] = static_cast<uint8_t>(app_status >> 24);
    rec[9] = static_cast<uint8_t>(app_status >> 16);
    rec[10] = static_cast<uint8_t>(app_status >> 8);
    rec[11] = static_cast<uint8_t>(app_status);
    rec[12] = protocol_status;
    rec[13] = rec[14] = rec[15] = 0;
}

void fcgi_init_unknown(uint8_t rec[16], uint16_t id, uint8_t unknown_type) {
    fcgi_put_header(rec, FCGI_UNKNOWN_TYPE, id, 8, 0);
    rec[8] = unknown_type;
    memset(rec + 9, 0, 7);
}

// ---- parameter store ----------------------------------------------------------------

namespace {

int cmp_name(const void* key, const rb_node* n) {
    return strcmp(static_cast<const char*>(key), rb_entry_const(n, qox_fcgi_param, node)->key);
}

// Parser callback for tree storage; user must be the rb_root, which takes over the pair.
void store_pair(qox_fcgi_param* pair, void* user) { fcgi_params_insert(static_cast<rb_root*>(user), pair); }

// Drops the top bit, which only marks the four-byte form: 80 00 01 2c gives 300.
uint32_t get_be31(const uint8_t* b) {
    return (static_cast<uint32_t>(b[0] & 0x7f) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

}  // namespace

void fcgi_params_insert(rb_root* store, qox_fcgi_param* pair) {
    rb_node** link = &store->node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        // Equal names go to the left: a new pair orders before the old ones.
        if (strcmp(pair->key, rb_entry(parent, qox_fcgi_param, node)->key) <= 0)
            link = &parent->left;
        else
            link = &parent->right;
    }
    rb_link_node(&pair->node, parent, link);
    rb_insert_fixup(&pair->node, store);
}

// Removes the root until the tree is empty. One free per node is enough, since name and value live
// in the same block as the node.
void fcgi_free_params(rb_root* store) {
    while (rb_node* n = store->node) {
        rb_delete(n, store);
        qox_free(rb_entry(n, qox_fcgi_param, node));
    }
}

qox_fcgi_param* fcgi_params_find(const rb_root* store, const char* name) {
    rb_node* n = qox_rb_search(store, name, cmp_name);
    return n ? rb_entry(n, qox_fcgi_param, node) : nullptr;
}

// Finds the first pair whose name sorts strictly after text, so stepping from a name skips all its
// duplicates. Among equal names the result is the one inserted last.
qox_fcgi_param* fcgi_params_next(const rb_root* store, const char* text) {
    rb_node* n = store->node;
    rb_node* best = nullptr;
    while (n) {
        if (strcmp(text, rb_entry(n, qox_fcgi_param, node)->key) < 0) {
            best = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return best ? rb_entry(best, qox_fcgi_param, node) : nullptr;
}

// ---- decoder ------------------------------------------------------------------------

void fcgi_params_parser_init(qox_fcgi_params_parser* p, fcgi_pair_fn cb, void* user) {
    memset(p, 0, sizeof(*p));
    // Two is the smallest number of length bytes a pair can have, one for each length.
    p->state = 2;
    p->cb = cb;
    p->user = user;
}

// The parser keeps the store pointer, so the store must outlive it. Returns null when memory runs
// out.
qox_fcgi_params_parser* fcgi_allocate_params_parser(rb_root* store) {
    auto* p = static_cast<qox_fcgi_params_parser*>(qox_malloc(sizeof(qox_fcgi_params_parser)));
    if (p) fcgi_params_parser_init(p, store_pair, store);
    return p;
}

void fcgi_params_parser_fini(qox_fcgi_params_parser* p) {
    // Only a pair still being filled is held here; finished ones already belong to the callback.
    qox_free(p->pair);
    p->pair = nullptr;
}

void fcgi_free_params_parser(qox_fcgi_params_parser* p) {
    if (!p) return;
    fcgi_params_parser_fini(p);
    qox_free(p);
}

namespace {

// The length bytes are complete: make the pair. False on a limit or no memory.
bool start_pair(qox_fcgi_params_parser* p) {
    uint64_t name_len, value_len;
    if (p->state == 2) {
        name_len = p->len[0];
        value_len = p->len[1];
    } else if (p->state == 5 && !(p->len[0] & 0x80)) {
        name_len = p->len[0];
        value_len = get_be31(p->len + 1);
    } else if (p->state == 5) {
        name_len = get_be31(p->len);
        value_len = p->len[4];
    } else {
        name_len = get_be31(p->len);
        value_len = get_be31(p->len + 4);
    }
    // Each length is below 2^31, so the 64-bit sum cannot wrap. Total covers all pairs of this
    // parser and is never reduced.
    uint64_t bytes = name_len + value_len;
    if (bytes > FCGI_PAIR_MAX || p->total + bytes > FCGI_PARAMS_MAX) {
        qox_trace(7, "pair of %llu+%llu bytes over the limit (%llu decoded)", (unsigned long long)name_len,
                  (unsigned long long)value_len, (unsigned long long)p->total);
        return false;
    }
    // The 2 extra bytes are the terminators. A name of 4 and a value of 3 take 9 bytes, with the
    // value starting at key + 5.
    auto* pair = static_cast<qox_fcgi_param*>(qox_malloc(sizeof(qox_fcgi_param) + bytes + 2));
    if (!pair) return false;
    rb_clear_node(&pair->node);
    pair->key_len = static_cast<uint32_t>(name_len);
    pair->value_len = static_cast<uint32_t>(value_len);
    pair->key[name_len] = '\0';
    pair->value = pair->key + name_len + 1;
    pair->value[value_len] = '\0';
    p->total += bytes;
    p->pair = pair;
    p->wp = pair->key;
    p->need = name_len;
    // State 0 means the lengths are known and bytes now go into the pair.
    p->state = 0;
    return true;
}

}  // namespace

// Takes input cut at any point and keeps its place in the parser. Returns len when all bytes were
// consumed, even in mid-pair, or -1 when a pair could not be started.
long fcgi_parser_put_data(qox_fcgi_params_parser* p, const uint8_t* data, size_t len) {
    size_t pos = 0;
    for (;;) {
        if (p->state) {
            // Collecting length bytes.
            while (p->have < p->state && p->have < sizeof(p->len) && pos < len) p->len[p->have++] = data[pos++];
            if (p->have < p->state) return static_cast<long>(len);
            // A long length in either place needs at least 5 bytes. The bytes already collected
            // stay, and the loop fetches the rest.
            if (p->state == 2 && (p->len[0] & 0x80 || p->len[1] & 0x80)) {
                p->state = 5;
                continue;
            }
            // Byte 4 starts the value length only after a long name length. After a short one it
            // is the last byte of the value length, and its top bit is plain data.
            if (p->state == 5 && (p->len[0] & 0x80) && (p->len[4] & 0x80)) {
                p->state = 8;
                continue;
            }
            if (!start_pair(p)) return -1;
        }
        // Filling the pair: the name, then the value.
        while (p->need) {
            if (pos == len) return static_cast<long>(len);
            size_t n = len - pos < p->need ? len - pos : static_cast<size_t>(p->need);
            memcpy(p->wp, data + pos, n);
            p->wp += n;
            pos += n;
            p->need -= n;
            // The name is complete: step over its terminator to the value. An empty value leaves
            // need at 0 and ends the loop.
            if (p->need == 0 && p->wp == p->pair->key + p->pair->key_len) {
                p->wp = p->pair->value;
                p->need = p->pair->value_len;
            }
        }
        if (p->wp == p->pair->key + p->pair->key_len) {   // empty name: the value follows
            p->wp = p->pair->value;
            p->need = p->pair->value_len;
            if (p->need) continue;
        }
        qox_fcgi_param* done = p->pair;
        // Let go of the pair and reset for the next one before the callback takes ownership.
        p->pair = nullptr;
        p->state = 2;
        p->have = 0;
        p->cb(done, p->user);
        if (pos == len) return static_cast<long>(len);
    }
}

// Input must end exactly on a pair boundary, otherwise the result is -1. Pairs decoded before a
// failure stay in the store; empty input succeeds.
int fcgi_parse_values(rb_root* store, const uint8_t* data, size_t len) {
    qox_fcgi_params_parser p;
    fcgi_params_parser_init(&p, store_pair, store);
    long rc = fcgi_parser_put_data(&p, data, len);
    bool whole = p.state == 2 && p.have == 0 && !p.pair;
    fcgi_params_parser_fini(&p);
    return rc < 0 || !whole ? -1 : 0;
}

// ---- encoder ------------------------------------------------------------------------

namespace {

// Inverse of the length decoding: 127 is written as 7f, 300 as 80 00 01 2c.
uint8_t* put_len(uint8_t* w, uint32_t n) {
    if (n < 128) {
        *w++ = static_cast<uint8_t>(n);
    } else {
        *w++ = static_cast<uint8_t>((n >> 24) | 0x80);
        *w++ = static_cast<uint8_t>(n >> 16);
        *w++ = static_cast<uint8_t>(n >> 8);
        *w++ = static_cast<uint8_t>(n);
    }
    return w;
}

long serialize(const char* name, uint64_t nlen, const char* value, uint64_t vlen, uint8_t* dst, size_t dst_size) {
    // The top bit is the long-form flag, leaving 31 bits for a length.
    if (nlen > 0x7fffffff || vlen > 0x7fffffff) return -1;
    // A name of 3 and a value of 200 need 1 + 4 + 3 + 200 = 208 bytes. The check comes before any
    // write, so dst is untouched on -1.
    uint64_t need = (nlen < 128 ? 1 : 4) + (vlen < 128 ? 1 : 4) + nlen + vlen;
    if (need > dst_size) return -1;
    uint8_t* w = put_len(dst, static_cast<uint32_t>(nlen));
    w = put_len(w, static_cast<uint32_t>(vlen));
    memcpy(w, name, nlen);
    memcpy(w + nlen, value, vlen);
    return static_cast<long>(need);
}

}  // namespace

long fcgi_serialize_pair(const char* name, const char* value, uint8_t* dst, size_t dst_size) {
    size_t nlen = strlen(name), vlen = strlen(value);
    qox_trace(7, "name={ '%s', %d }, data={ '%s', %d }", name, (int)nlen, value, (int)vlen);
    return serialize(name, nlen, value, vlen, dst, dst_size);
}

// Uses the stored lengths instead of strlen, so zero bytes inside a decoded value are kept.
long fcgi_serialize_param(const qox_fcgi_param* pair, uint8_t* dst, size_t dst_size) {
    return serialize(pair->key, pair->key_len, pair->value, pair->value_len, dst, dst_size);
}
