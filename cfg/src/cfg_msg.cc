// Encoding and decoding of the configuration service's messages (layouts in
// quarn_cfg/cfg_msg.h).
#include "quarn_cfg/cfg_msg.h"

#include <cstring>

#include "qox_quarn/stor_err.h"

namespace {

// Copies text without a terminator; the reader learns its length from a separate field. The empty
// case is skipped because an empty view may hold a null pointer, which memcpy must not be given
// even for zero bytes.
void put_text(uint8_t* p, std::string_view t) {
    if (!t.empty()) memcpy(p, t.data(), t.size());
}

// The view points into the message and owns nothing, so it is valid only as long as the message
// buffer. No NUL follows the text, so it must not be used as a C string.
std::string_view text_at(const uint8_t* p, uint64_t n) {
    return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// A request of `len` bytes and `type`, destination 0: every byte zero but
// the header's (pooled data areas are not cleared).
void start(uint8_t* msg, uint64_t len, uint32_t type) {
    // The clearing has to come first, since the header lies inside these bytes and would be wiped
    // otherwise. It also lets the encoders leave reserved and unread fields alone without sending
    // stale buffer contents. The length is narrowed to 32 bits for the header, so a whole request
    // must stay below 4 GiB.
    memset(msg, 0, static_cast<size_t>(len));
    qox_stor_hdr_init(msg, static_cast<uint32_t>(len), type, 0);
}

// The needed size is 64 bits wide because decoders add lengths taken from the message. With n =
// 0xffffffff and u = 1, a 32-bit 104 + n + u would wrap to 104 and pass; here it is 4294967400 and
// is refused. A message longer than needed is accepted.
bool fits(uint32_t len, uint64_t need) { return need <= len; }

}  // namespace

// ---- list requests and reply heads (0x1110, 0x1164) -----------------------------------------

namespace {

// Where a list keeps its fields: the request's position, the reply's
// position and count (the version and the epoch are at 80 in both, "more"
// at 96 and the bytes of the entries at 100).
struct list_layout {
    uint32_t type;
    uint32_t req_pos;
    uint32_t rsp_pos;
    uint32_t rsp_count;
};
// The initializers follow the field order: type, request position, reply position, reply count. In
// replies the two lists have position and count in opposite places (88 and 92), so using the wrong
// row would swap the two values without any error.
constexpr list_layout kHostsList = {QOX_STOR_LIST_HOSTS_REQ, 88, 88, 92};
constexpr list_layout kPerfList = {QOX_STOR_LIST_PERF_REQ, 92, 92, 88};
// The shared request helpers use the hosts size for both lists; if the sizes ever differ, the
// build stops here.
static_assert(QUARN_CFG_LIST_HOSTS_REQ_SIZE == QUARN_CFG_LIST_PERF_REQ_SIZE);

void list_req_encode(const list_layout& l, const quarn_cfg_list_req* r, uint8_t* msg) {
    start(msg, QUARN_CFG_LIST_HOSTS_REQ_SIZE, l.type);
    qox_put_le64(msg + 80, r->version);
    qox_put_le32(msg + l.req_pos, r->pos);
}

// The message type is not looked at, so the caller must pick the decoder that matches it. Whether
// the position goes with the version is also left to the caller. On failure the output is
// untouched.
uint32_t list_req_decode(const list_layout& l, const uint8_t* msg, uint32_t len, quarn_cfg_list_req* out) {
    if (!fits(len, QUARN_CFG_LIST_HOSTS_REQ_SIZE)) return QOX_ERR_PROTO;
    out->version = qox_get_le64(msg + 80);
    out->pos = qox_get_le32(msg + l.req_pos);
    return 0;
}

// Unlike the request encoder this neither clears the buffer nor writes a header. The five fields
// fill bytes 80 to 103 without a gap, so nothing stale remains there.
void list_rsp_encode(const list_layout& l, const quarn_cfg_list_rsp* r, uint8_t* msg) {
    qox_put_le64(msg + 80, r->epoch);
    qox_put_le32(msg + l.rsp_pos, r->pos);
    qox_put_le32(msg + l.rsp_count, r->count);
    qox_put_le32(msg + 96, r->more);
    qox_put_le32(msg + 100, r->bytes);
}

// Only the fixed head is checked. The count is what the sender declares, so a reader still has to
// walk the entries from 104 with the entry decoder and the bytes that remain.
uint32_t list_rsp_decode(const list_layout& l, const uint8_t* msg, uint32_t len, quarn_cfg_list_rsp* out) {
    if (!fits(len, QUARN_CFG_LIST_RSP_FIXED)) return QOX_ERR_PROTO;
    out->epoch = qox_get_le64(msg + 80);
    out->pos = qox_get_le32(msg + l.rsp_pos);
    out->count = qox_get_le32(msg + l.rsp_count);
    out->more = qox_get_le32(msg + 96);
    out->bytes = qox_get_le32(msg + 100);
    return 0;
}

}  // namespace

void quarn_cfg_list_hosts_req_encode(const quarn_cfg_list_req* r, uint8_t* msg) { list_req_encode(kHostsList, r, msg); }
uint32_t quarn_cfg_list_hosts_req_decode(const uint8_t* msg, uint32_t len, quarn_cfg_list_req* out) {
    return list_req_decode(kHostsList, msg, len, out);
}
void quarn_cfg_list_hosts_rsp_encode(const quarn_cfg_list_rsp* r, uint8_t* msg) { list_rsp_encode(kHostsList, r, msg); }
uint32_t quarn_cfg_list_hosts_rsp_decode(const uint8_t* msg, uint32_t len, quarn_cfg_list_rsp* out) {
    return list_rsp_decode(kHostsList, msg, len, out);
}
void quarn_cfg_list_perf_req_encode(const quarn_cfg_list_req* r, uint8_t* msg) { list_req_encode(kPerfList, r, msg); }
uint32_t quarn_cfg_list_perf_req_decode(const uint8_t* msg, uint32_t len, quarn_cfg_list_req* out) {
    return list_req_decode(kPerfList, msg, len, out);
}
void quarn_cfg_list_perf_rsp_encode(const quarn_cfg_list_rsp* r, uint8_t* msg) { list_rsp_encode(kPerfList, r, msg); }
uint32_t quarn_cfg_list_perf_rsp_decode(const uint8_t* msg, uint32_t len, quarn_cfg_list_rsp* out) {
    return list_rsp_decode(kPerfList, msg, len, out);
}

// ---- 0x1110 entries ------------------------------------------------------------------------

void quarn_cfg_host_entry_encode(const quarn_cfg_host_entry* e, uint8_t* p) {
    // Clears the head only, which zeroes the reserved bytes 20 to 23 and 48 to 63. The texts
    // behind it are written in full below.
    memset(p, 0, QUARN_CFG_HOST_ENTRY_HEAD);
    qox_put_le64(p, e->id);
    qox_put_le32(p + 8, e->state);
    qox_put_le32(p + 12, static_cast<uint32_t>(e->hostname.size()));
    qox_put_le32(p + 16, static_cast<uint32_t>(e->uri.size()));
    // The address bytes are copied as they are held, with no byte order conversion.
    memcpy(p + 24, e->addr.b, sizeof(e->addr.b));
    put_text(p + 64, e->hostname);
    put_text(p + 64 + e->hostname.size(), e->uri);
}

// Entries are packed without padding, so the caller advances by the used size: a hostname of 5 and
// a URI of 10 bytes give 64 + 5 + 10 = 79. On failure neither the entry nor the used size is
// written.
uint32_t quarn_cfg_host_entry_decode(const uint8_t* p, uint64_t remaining, quarn_cfg_host_entry* e, uint64_t* used) {
    if (remaining < QUARN_CFG_HOST_ENTRY_HEAD) return QOX_ERR_PROTO;
    uint64_t h = qox_get_le32(p + 12);
    uint64_t c = qox_get_le32(p + 16);
    // Both lengths were widened to 64 bits, so this sum cannot wrap before it is compared with the
    // remaining bytes.
    uint64_t n = QUARN_CFG_HOST_ENTRY_HEAD + h + c;
    if (n > remaining) return QOX_ERR_PROTO;
    e->id = qox_get_le64(p);
    e->state = qox_get_le32(p + 8);
    memcpy(e->addr.b, p + 24, sizeof(e->addr.b));
    e->hostname = text_at(p + 64, h);
    e->uri = text_at(p + 64 + h, c);
    *used = n;
    return 0;
}

// ---- 0x1164 entries ------------------------------------------------------------------------

void quarn_cfg_perf_entry_encode(const quarn_cfg_perf_entry* e, uint8_t* p) {
    // No clearing is needed, as the id and the two lengths fill the 16-byte head completely.
    qox_put_le64(p, e->id);
    qox_put_le32(p + 8, static_cast<uint32_t>(e->name.size()));
    qox_put_le32(p + 12, static_cast<uint32_t>(e->data.size()));
    put_text(p + 16, e->name);
    // Data that is already at hand is copied here. A caller that writes counters in place passes
    // empty data, so the length at 12 stays 0 until quarn_cfg_perf_entry_set_len replaces it.
    if (!e->data.empty()) memcpy(p + 16 + e->name.size(), e->data.data(), e->data.size());
}

uint32_t quarn_cfg_perf_entry_decode(const uint8_t* p, uint64_t remaining, quarn_cfg_perf_entry* e, uint64_t* used) {
    if (remaining < QUARN_CFG_PERF_ENTRY_HEAD) return QOX_ERR_PROTO;
    uint64_t n = qox_get_le32(p + 8);
    uint64_t d = qox_get_le32(p + 12);
    // For the name "total" and 100 data bytes this is 16 + 5 + 100 = 121, which is also the
    // distance to the next entry.
    uint64_t total = QUARN_CFG_PERF_ENTRY_HEAD + n + d;
    if (total > remaining) return QOX_ERR_PROTO;
    e->id = qox_get_le64(p);
    e->name = text_at(p + 16, n);
    e->data = std::span<const uint8_t>(p + 16 + n, static_cast<size_t>(d));
    *used = total;
    return 0;
}

// ---- 0x1114 --------------------------------------------------------------------------------

void quarn_cfg_ctl_host_req_encode(const quarn_cfg_ctl_host_req* r, uint8_t* msg) {
    // The buffer must hold this whole size: a hostname of 4 and a URI of 20 bytes make 128, with
    // the URI starting at 108.
    start(msg, quarn_cfg_ctl_host_req_size(r), QOX_STOR_CTL_HOST_REQ);
    qox_put_le32(msg + 80, r->op);
    qox_put_le32(msg + 84, static_cast<uint32_t>(r->hostname.size()));
    qox_put_le32(msg + 88, static_cast<uint32_t>(r->uri.size()));
    qox_put_le32(msg + 92, 0);
    qox_put_le64(msg + 96, r->host_id);
    put_text(msg + 104, r->hostname);
    put_text(msg + 104 + r->hostname.size(), r->uri);
}

uint32_t quarn_cfg_ctl_host_req_decode(const uint8_t* msg, uint32_t len, quarn_cfg_ctl_host_req* out) {
    // The fixed part is checked first so that the two lengths may be read at all; the second check
    // then covers the texts they declare.
    if (!fits(len, QUARN_CFG_CTL_HOST_REQ_FIXED)) return QOX_ERR_PROTO;
    uint64_t n = qox_get_le32(msg + 84);
    uint64_t u = qox_get_le32(msg + 88);
    if (!fits(len, QUARN_CFG_CTL_HOST_REQ_FIXED + n + u)) return QOX_ERR_PROTO;
    // The operation is handed on as received, including values outside quarn_cfg_host_op.
    out->op = qox_get_le32(msg + 80);
    out->host_id = qox_get_le64(msg + 96);
    out->hostname = text_at(msg + 104, n);
    out->uri = text_at(msg + 104 + n, u);
    return 0;
}

// ---- 0x1120 --------------------------------------------------------------------------------

void quarn_cfg_add_svc_req_encode(const quarn_cfg_add_svc_req* r, uint8_t* msg) {
    uint64_t len = quarn_cfg_add_svc_req_size(r);
    start(msg, len, QOX_STOR_ADD_SVC_REQ);
    qox_put_le64(msg + 80, r->svc_id);
    qox_put_le64(msg + 88, r->host_id);
    qox_put_le32(msg + 96, static_cast<uint32_t>(r->params.size()));
    if (!r->params.empty()) memcpy(msg + 100, r->params.data(), r->params.size());
    // The fixed size is 104 but the parameters start at 100, so four bytes follow them. With 10
    // parameter bytes the message is 114 long: parameters at 100 to 109, zeros at 110 to 113.
    memset(msg + 100 + r->params.size(), 0, 4);
}

uint32_t quarn_cfg_add_svc_req_decode(const uint8_t* msg, uint32_t len, quarn_cfg_add_svc_req* out) {
    if (!fits(len, QUARN_CFG_ADD_SVC_REQ_FIXED)) return QOX_ERR_PROTO;
    uint64_t m = qox_get_le32(msg + 96);
    // The four trailing bytes count as required, so a message that ends right after its parameters
    // is refused.
    if (!fits(len, QUARN_CFG_ADD_SVC_REQ_FIXED + m)) return QOX_ERR_PROTO;
    out->svc_id = qox_get_le64(msg + 80);
    out->host_id = qox_get_le64(msg + 88);
    out->params = std::span<const uint8_t>(msg + QUARN_CFG_ADD_SVC_PARAMS_OFF, static_cast<size_t>(m));
    return 0;
}

std::string_view quarn_cfg_add_svc_params_text(const quarn_cfg_add_svc_req* r) {
    // An empty span may have a null pointer, so memchr is not called for it. Without a NUL the
    // whole span is the text; the five bytes "a=1", NUL, "x" give a length of 3.
    const void* nul = r->params.empty() ? nullptr : memchr(r->params.data(), 0, r->params.size());
    size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - r->params.data()) : r->params.size();
    return text_at(r->params.data(), n);
}

// ---- 0x1128 --------------------------------------------------------------------------------

void quarn_cfg_set_svc_req_encode(const quarn_cfg_set_svc_req* r, uint8_t* msg) {
    uint64_t len = quarn_cfg_set_svc_req_size(r);
    start(msg, len, QOX_STOR_SET_SVC_REQ);
    qox_put_le64(msg + 80, r->svc_id);
    qox_put_le32(msg + 88, static_cast<uint32_t>(r->path.size()));
    put_text(msg + 92, r->path);
    // As with the add request, four bytes follow the text: a path of 8 bytes takes 92 to 99, and
    // zeros at 100 to 103 end a message of 104.
    memset(msg + 92 + r->path.size(), 0, 4);
}

uint32_t quarn_cfg_set_svc_req_decode(const uint8_t* msg, uint32_t len, quarn_cfg_set_svc_req* out) {
    if (!fits(len, QUARN_CFG_SET_SVC_REQ_FIXED)) return QOX_ERR_PROTO;
    uint64_t p = qox_get_le32(msg + 88);
    if (!fits(len, QUARN_CFG_SET_SVC_REQ_FIXED + p)) return QOX_ERR_PROTO;
    out->svc_id = qox_get_le64(msg + 80);
    out->path = text_at(msg + QUARN_CFG_SET_SVC_PATH_OFF, p);
    return 0;
}

// ---- 0x112a, 0x111e ------------------------------------------------------------------------

void quarn_cfg_rm_svc_req_encode(const quarn_cfg_rm_svc_req* r, uint8_t* msg) {
    start(msg, QUARN_CFG_RM_SVC_REQ_SIZE, QOX_STOR_RM_SVC_REQ);
    qox_put_le64(msg + 80, r->svc_id);
    // Written as given, so a caller that leaves this field non-zero builds a request its own
    // decoder refuses.
    qox_put_le32(msg + 88, r->zero);
}

uint32_t quarn_cfg_rm_svc_req_decode(const uint8_t* msg, uint32_t len, quarn_cfg_rm_svc_req* out) {
    if (!fits(len, QUARN_CFG_RM_SVC_REQ_SIZE)) return QOX_ERR_PROTO;
    out->svc_id = qox_get_le64(msg + 80);
    out->zero = qox_get_le32(msg + 88);
    // Both fields are already filled in when a non-zero word is refused, so the output alone does
    // not show success. The braces give both branches of the conditional the same type.
    return out->zero == 0 ? 0 : uint32_t{QOX_ERR_PROTO};
}

void quarn_cfg_split_svc_req_encode(uint8_t* msg) { start(msg, QUARN_CFG_SPLIT_SVC_REQ_SIZE, QOX_STOR_SPLIT_SVC_REQ); }

// ---- 0x113c --------------------------------------------------------------------------------

void quarn_cfg_register_host_req_encode(const quarn_cfg_register_host_req* r, uint8_t* msg) {
    // The size depends on the block kind, not on the data: with kind 0 it is 128 and any data in
    // the request is left out. With a block of 100 data bytes it is 128 + 40 + 100 = 268.
    uint64_t len = quarn_cfg_register_host_req_size(r);
    start(msg, len, QOX_STOR_REGISTER_HOST_REQ);
    qox_put_le64(msg + 80, r->host_id);
    qox_put_le32(msg + 104, r->state);
    qox_put_le64(msg + 112, r->uptime_ms);
    uint8_t* b = msg + QUARN_CFG_REG_HOST_BLOCK_OFF;
    if (!r->block_kind) {
        qox_put_le32(msg + 120, 0);
        return;
    }
    // The block length counts its 40-byte head as well as the data; 100 data bytes give 140, and
    // the data lies at 164 to 263.
    qox_put_le32(msg + 120, static_cast<uint32_t>(QUARN_CFG_REG_HOST_BLOCK_HEAD + r->perf.size()));
    memset(b, 0, QUARN_CFG_REG_HOST_BLOCK_HEAD);
    qox_put_le32(b, r->block_kind);
    qox_put_le32(b + 4, 1);
    qox_put_le64(b + 8, r->perf.size());
    if (!r->perf.empty()) memcpy(b + QUARN_CFG_REG_HOST_BLOCK_HEAD, r->perf.data(), r->perf.size());
    // The 4 bytes after the block (the fixed part is 128 bytes) stay zero.
    memset(b + QUARN_CFG_REG_HOST_BLOCK_HEAD + r->perf.size(), 0, 4);
}

uint32_t quarn_cfg_register_host_req_decode(const uint8_t* msg, uint32_t len, quarn_cfg_register_host_req* out) {
    if (!fits(len, QUARN_CFG_REG_HOST_REQ_FIXED)) return QOX_ERR_PROTO;
    uint64_t x = qox_get_le32(msg + 120);
    if (!fits(len, QUARN_CFG_REG_HOST_REQ_FIXED + x)) return QOX_ERR_PROTO;
    out->host_id = qox_get_le64(msg + 80);
    out->state = qox_get_le32(msg + 104);
    out->uptime_ms = qox_get_le64(msg + 112);
    out->block_len = static_cast<uint32_t>(x);
    // Set before the block is looked at, so a reused output keeps no kind or data from an earlier
    // message.
    out->block_kind = 0;
    out->perf = {};
    // A block too short for its head is not an error; it is reported as kind 0 with its length
    // kept.
    if (x >= QUARN_CFG_REG_HOST_BLOCK_HEAD) {
        const uint8_t* b = msg + QUARN_CFG_REG_HOST_BLOCK_OFF;
        out->block_kind = qox_get_le32(b);
        // Other kinds are accepted and reported, but their contents are not interpreted and the
        // data stays empty.
        if (out->block_kind == QOX_STOR_PERF_BLOCK_HOST) {
            uint64_t l = qox_get_le64(b + 8);
            // The data length is a full 64-bit value from the message, so adding 40 to it could
            // wrap: the largest value would become 39 and pass. Subtracting from x is exact
            // because x is at least 40 here.
            if (l > x - QUARN_CFG_REG_HOST_BLOCK_HEAD) return QOX_ERR_PROTO;
            out->perf = std::span<const uint8_t>(b + QUARN_CFG_REG_HOST_BLOCK_HEAD, static_cast<size_t>(l));
        }
    }
    return 0;
}

void quarn_cfg_register_host_rsp_encode(const quarn_cfg_register_host_rsp* r, uint8_t* msg) {
    // Clearing starts behind the header, which must already be in place, and covers the reserved
    // and zero fields up to 127.
    memset(msg + 80, 0, QUARN_CFG_REG_HOST_RSP_SIZE - 80);
    qox_put_le64(msg + 88, r->svc_epoch);
    qox_put_le64(msg + 96, r->hosts_epoch);
}

uint32_t quarn_cfg_register_host_rsp_decode(const uint8_t* msg, uint32_t len, quarn_cfg_register_host_rsp* out) {
    if (!fits(len, QUARN_CFG_REG_HOST_RSP_SIZE)) return QOX_ERR_PROTO;
    out->svc_epoch = qox_get_le64(msg + 88);
    out->hosts_epoch = qox_get_le64(msg + 96);
    return 0;
}

// ---- 0x1146 --------------------------------------------------------------------------------

void quarn_cfg_gen_id_req_encode(uint8_t* msg) { start(msg, QUARN_CFG_GEN_ID_REQ_SIZE, QOX_STOR_GEN_ID_REQ); }

// Writes these eight bytes only: the header must be in place already, and bytes 80 to 87 keep
// whatever the buffer held.
void quarn_cfg_gen_id_rsp_encode(const quarn_cfg_gen_id_rsp* r, uint8_t* msg) { qox_put_le64(msg + 88, r->id); }

uint32_t quarn_cfg_gen_id_rsp_decode(const uint8_t* msg, uint32_t len, quarn_cfg_gen_id_rsp* out) {
    if (!fits(len, QUARN_CFG_GEN_ID_RSP_SIZE)) return QOX_ERR_PROTO;
    out->id = qox_get_le64(msg + 88);
    return 0;
}
