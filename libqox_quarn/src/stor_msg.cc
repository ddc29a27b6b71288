// Storage message header, type names, error-reply data and list paging.
#include "qox_quarn/stor_msg.h"

#include <cstring>

#include "qox/clock.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"

static_assert(sizeof(qox_stor_msg_hdr) == QOX_STOR_HDR_SIZE, "the host form mirrors the 80-byte layout");

// Copies field by field through the little-endian readers, so the host struct never has to match
// the wire's byte order or alignment. The caller must provide at least QOX_STOR_HDR_SIZE bytes,
// since nothing is checked here. Reserved fields are kept so that encoding can put them back.
void qox_stor_hdr_decode(const uint8_t* p, qox_stor_msg_hdr* h) {
    h->length = qox_stor_hdr_length(p);
    h->type = qox_stor_hdr_type(p);
    h->xid[0] = qox_stor_hdr_xid0(p);
    h->xid[1] = qox_stor_hdr_xid1(p);
    h->version = qox_stor_hdr_version(p);
    h->server_version = qox_stor_hdr_srv_version(p);
    h->reserved = qox_get_le32(p + QOX_STOR_HDR_OFF_RESERVED);
    h->dest = qox_stor_hdr_dest(p);
    h->epoch = qox_stor_hdr_epoch(p);
    h->arrival_us = qox_stor_hdr_arrival(p);
    h->service_us = qox_stor_hdr_service(p);
    memcpy(h->reserved2, p + QOX_STOR_HDR_OFF_RESERVED2, sizeof(h->reserved2));
}

void qox_stor_hdr_encode(const qox_stor_msg_hdr* h, uint8_t* p) {
    qox_put_le32(p + QOX_STOR_HDR_OFF_LENGTH, h->length);
    qox_put_le32(p + QOX_STOR_HDR_OFF_TYPE, h->type);
    qox_put_le64(p + QOX_STOR_HDR_OFF_XID, h->xid[0]);
    qox_put_le64(p + QOX_STOR_HDR_OFF_XID + 8, h->xid[1]);
    qox_put_le16(p + QOX_STOR_HDR_OFF_VERSION, h->version);
    qox_put_le16(p + QOX_STOR_HDR_OFF_SRV_VERSION, h->server_version);
    qox_put_le32(p + QOX_STOR_HDR_OFF_RESERVED, h->reserved);
    qox_put_le64(p + QOX_STOR_HDR_OFF_DEST, h->dest);
    qox_put_le64(p + QOX_STOR_HDR_OFF_EPOCH, h->epoch);
    qox_put_le64(p + QOX_STOR_HDR_OFF_ARRIVAL, h->arrival_us);
    qox_put_le64(p + QOX_STOR_HDR_OFF_SERVICE, h->service_us);
    memcpy(p + QOX_STOR_HDR_OFF_RESERVED2, h->reserved2, sizeof(h->reserved2));
}

void qox_stor_hdr_init(uint8_t* p, uint32_t length, uint32_t type, uint64_t dest) {
    // The clear must come first because it covers the version and dest fields set below. Fields
    // left out here, such as xid and epoch, therefore start at zero.
    memset(p + QOX_STOR_HDR_OFF_XID, 0, QOX_STOR_HDR_SIZE - QOX_STOR_HDR_OFF_XID);
    qox_stor_hdr_set_length(p, length);
    qox_stor_hdr_set_type(p, type);
    qox_put_le16(p + QOX_STOR_HDR_OFF_VERSION, QOX_STOR_PROTO_VERSION);
    qox_stor_hdr_set_dest(p, dest);
}

void qox_stor_hdr_stamp(uint8_t* p, uint64_t epoch) {
    qox_stor_hdr_set_srv_version(p, QOX_STOR_PROTO_VERSION);
    qox_stor_hdr_set_epoch(p, epoch);
    // Arrival is the moment of this call, so a late stamp records a late arrival.
    qox_stor_hdr_set_arrival(p, get_abs_time_us());
}

namespace {

struct type_row {
    uint32_t type;
    const char* name;
};

// One row per request type; a test checks every enum value has exactly one.
constexpr type_row k_types[] = {
    {QOX_STOR_PING_REQ, "QOX_STOR_PING_REQ"},
    {QOX_STOR_MONITOR_REQ, "QOX_STOR_MONITOR_REQ"},
    {QOX_STOR_GC_DROP_REQ, "QOX_STOR_GC_DROP_REQ"},
    {QOX_STOR_REGISTER_SVC_REQ, "QOX_STOR_REGISTER_SVC_REQ"},
    {QOX_STOR_LIST_SVC_REQ, "QOX_STOR_LIST_SVC_REQ"},
    {QOX_STOR_LIST_HOSTS_REQ, "QOX_STOR_LIST_HOSTS_REQ"},
    {QOX_STOR_CTL_HOST_REQ, "QOX_STOR_CTL_HOST_REQ"},
    {QOX_STOR_SPLIT_SVC_REQ, "QOX_STOR_SPLIT_SVC_REQ"},
    {QOX_STOR_ADD_SVC_REQ, "QOX_STOR_ADD_SVC_REQ"},
    {QOX_STOR_SET_SVC_REQ, "QOX_STOR_SET_SVC_REQ"},
    {QOX_STOR_RM_SVC_REQ, "QOX_STOR_RM_SVC_REQ"},
    {QOX_STOR_LIST_SVC_CFG_REQ, "QOX_STOR_LIST_SVC_CFG_REQ"},
    {QOX_STOR_REGISTER_HOST_REQ, "QOX_STOR_REGISTER_HOST_REQ"},
    {QOX_STOR_GEN_ID_REQ, "QOX_STOR_GEN_ID_REQ"},
    {QOX_STOR_GET_SVC_PERF_REQ, "QOX_STOR_GET_SVC_PERF_REQ"},
    {QOX_STOR_LIST_PERF_REQ, "QOX_STOR_LIST_PERF_REQ"},
    {QOX_STOR_BONDING_CTRL_REQ, "QOX_STOR_BONDING_CTRL_REQ"},
    {QOX_STOR_NAME_REQ, "QOX_STOR_NAME_REQ"},
    {QOX_STOR_LEASE_REQ, "QOX_STOR_LEASE_REQ"},
    {QOX_STOR_READDIR_REQ, "QOX_STOR_READDIR_REQ"},
    {QOX_STOR_OBJ_REQ, "QOX_STOR_OBJ_REQ"},
    {QOX_STOR_STAT_REQ, "QOX_STOR_STAT_REQ"},
};

}  // namespace

const char* qox_stor_msg_type_name(uint32_t type) {
    // With the response bit masked off, a request and its reply give the same name. An unknown
    // type yields nullptr, which callers must handle before printing.
    uint32_t req = type & ~uint32_t{QOX_STOR_RESP_BIT};
    for (const auto& r : k_types)
        if (r.type == req) return r.name;
    return nullptr;
}

// Returns -1 when the reply carries no data and -2 when its stated length runs past the reply. The
// outputs are written only on 0, and *data points into rsp, so it lives no longer than that
// buffer.
int qox_stor_err_reply_data(const uint8_t* rsp, uint32_t len, const uint8_t** data, uint32_t* n, uint32_t* value) {
    if (len < QOX_STOR_ERR_SIZE || qox_get_le32(rsp + QOX_STOR_ERR_OFF_HAS_DATA) != 1) return -1;
    uint32_t dlen = qox_get_le32(rsp + QOX_STOR_ERR_OFF_DATA_LEN);
    // Comparing with the bytes left avoids adding the offset to dlen: a dlen near 0xFFFFFFFF would
    // wrap to a small sum and pass.
    if (dlen > len - QOX_STOR_ERR_OFF_DATA) return -2;
    *data = rsp + QOX_STOR_ERR_OFF_DATA;
    *n = dlen;
    *value = qox_get_le32(rsp + QOX_STOR_ERR_OFF_VALUE);
    return 0;
}

uint32_t qox_stor_list_check_req(uint64_t asked_epoch, uint64_t pos, uint64_t cur_epoch) {
    // A position only has meaning within one version of the list. With current epoch 5, a request
    // for epoch 3 passes at pos 0, which starts a listing, but fails at pos 40.
    if (pos != 0 && asked_epoch != cur_epoch) return QOX_ERR_EPOCH_MISMATCH;
    return 0;
}

void qox_stor_page_init(qox_stor_page* pg, uint8_t* buf, uint32_t limit, uint32_t used) {
    // used <= limit keeps the subtraction in qox_stor_page_reserve from wrapping.
    if (QOX_UNLIKELY(limit > QOX_STOR_MAX_MSG || used > limit)) qox_bug("page of %u bytes, %u used", limit, used);
    pg->buf = buf;
    pg->limit = limit;
    pg->used = used;
    pg->count = 0;
    pg->more = 0;
}

uint8_t* qox_stor_page_reserve(qox_stor_page* pg, uint32_t len) {
    // Once one entry is refused, later ones are too, even if they would fit. With limit 100 and
    // used 90, a 16-byte entry is refused and so is a 4-byte one after it. The page stays an
    // unbroken run, so the next position is pos plus count.
    if (pg->more || len > pg->limit - pg->used) {
        pg->more = 1;
        return nullptr;
    }
    uint8_t* p = pg->buf + pg->used;
    pg->used += len;
    pg->count++;
    return p;
}

bool qox_stor_page_add(qox_stor_page* pg, const void* entry, uint32_t len) {
    uint8_t* p = qox_stor_page_reserve(pg, len);
    if (!p) return false;
    // A zero-length entry still counts as one, and entry may then be null.
    if (len) memcpy(p, entry, len);
    return true;
}

uint32_t qox_stor_page_check(uint32_t reply_len, uint32_t fixed, uint64_t count, uint32_t min_entry, uint64_t pos,
                             uint64_t received, uint64_t epoch, uint64_t asked_epoch) {
    if (reply_len < fixed) return QOX_ERR_PROTO;
    // count * min_entry may not fit 64 bits for a hostile count: divide instead.
    uint64_t room = reply_len - fixed;
    // With 100 bytes, a fixed part of 20 and entries of at least 16, room is 80: a count of 5
    // passes and 6 fails.
    if (min_entry && count > room / min_entry) return QOX_ERR_PROTO;
    // The page must start exactly where the entries already received end, so a repeated or skipped
    // page is refused.
    if (pos != received) return QOX_ERR_PROTO;
    if (epoch != asked_epoch) return QOX_ERR_EPOCH_MISMATCH;
    return 0;
}
