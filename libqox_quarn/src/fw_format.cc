// Registration and list messages between a process and its host agent
// (layouts in qox_quarn/fw_format.h).
#include "qox_quarn/fw_format.h"

#include <cstdio>
#include <cstring>

#include "qox/base.h"
#include "qox_quarn/stor_err.h"

// Converts registration messages, partitions, list entries and list pages between structs and
// little-endian fields at fixed offsets. Encoders check no bounds, so the caller must provide a
// buffer large enough for the fixed part and any variable data. Decoders compare lengths before
// reading and return 0 or QOX_ERR_PROTO. A configuration entry embeds a partition, whose key comes
// before the path, and the entry decoders report the encoded size so that a caller can step to the
// next entry. Keys, paths and addresses are copied out, while a registration's performance payload
// stays a pointer into the message.
void qox_stor_reg_req_encode(const qox_stor_reg_req* r, uint8_t* msg) {
    qox_put_le64(msg + QOX_STOR_REG_OFF_ID, r->id);
    qox_put_le64(msg + QOX_STOR_REG_OFF_UPTIME, r->uptime_ms);
    qox_put_le64(msg + QOX_STOR_REG_OFF_CFG_EPOCH, r->cfg_epoch);
    qox_put_le32(msg + QOX_STOR_REG_OFF_PERF_LEN, r->perf_len);
    memset(msg + QOX_STOR_REG_OFF_PERF_LEN + 4, 0, 4);
    memcpy(msg + QOX_STOR_REG_OFF_ADDR, r->addr.b, sizeof(r->addr.b));
    memset(msg + QOX_STOR_REG_OFF_ADDR + 24, 0, 16);
}

uint32_t qox_stor_reg_req_decode(const uint8_t* msg, uint32_t len, qox_stor_reg_req* r) {
    if (len < QOX_STOR_REG_SIZE) return QOX_ERR_PROTO;
    r->id = qox_get_le64(msg + QOX_STOR_REG_OFF_ID);
    r->uptime_ms = qox_get_le64(msg + QOX_STOR_REG_OFF_UPTIME);
    r->cfg_epoch = qox_get_le64(msg + QOX_STOR_REG_OFF_CFG_EPOCH);
    r->perf_len = qox_get_le32(msg + QOX_STOR_REG_OFF_PERF_LEN);
    memcpy(r->addr.b, msg + QOX_STOR_REG_OFF_ADDR, sizeof(r->addr.b));
    // The length check above keeps this subtraction from wrapping. With 20 bytes after the fixed
    // part, a perf_len of 20 passes and 21 is refused. On refusal the other fields are already
    // filled in, but perf is not set.
    if (r->perf_len > len - QOX_STOR_REG_SIZE) return QOX_ERR_PROTO;
    // Points into msg, so it is valid only as long as the message buffer is.
    r->perf = msg + QOX_STOR_REG_SIZE;
    return 0;
}

void qox_stor_reg_rsp_encode(const qox_stor_reg_rsp* r, uint8_t* msg) {
    qox_put_le32(msg + QOX_STOR_REG_RSP_OFF_INTERVAL, r->interval_ms);
    qox_put_le32(msg + QOX_STOR_REG_RSP_OFF_UPTIME, r->agent_uptime);
    qox_put_le64(msg + QOX_STOR_REG_RSP_OFF_CFG_EPOCH, r->cfg_epoch);
    qox_put_le64(msg + QOX_STOR_REG_RSP_OFF_SVC_EPOCH, r->svc_epoch);
}

uint32_t qox_stor_reg_rsp_decode(const uint8_t* msg, uint32_t len, qox_stor_reg_rsp* r) {
    // A short reply leaves *r untouched; a longer one is accepted and its extra bytes are ignored.
    if (len < QOX_STOR_REG_RSP_SIZE) return QOX_ERR_PROTO;
    r->interval_ms = qox_get_le32(msg + QOX_STOR_REG_RSP_OFF_INTERVAL);
    r->agent_uptime = qox_get_le32(msg + QOX_STOR_REG_RSP_OFF_UPTIME);
    r->cfg_epoch = qox_get_le64(msg + QOX_STOR_REG_RSP_OFF_CFG_EPOCH);
    r->svc_epoch = qox_get_le64(msg + QOX_STOR_REG_RSP_OFF_SVC_EPOCH);
    return 0;
}

void qox_stor_perf_head_encode(uint8_t* head, uint64_t counters_len) {
    // Clears the whole head first, so bytes not written below go out as zero. The counters
    // themselves follow the head and are written by the caller.
    memset(head, 0, QOX_STOR_PERF_HEAD_SIZE);
    qox_put_le32(head, 1);
    qox_put_le32(head + 4, 1);
    qox_put_le64(head + 8, counters_len);
}

uint32_t qox_stor_perf_head_decode(const uint8_t* p, uint32_t len, uint64_t* counters_len) {
    if (len < QOX_STOR_PERF_HEAD_SIZE || qox_get_le32(p) != 1) return QOX_ERR_PROTO;
    uint64_t n = qox_get_le64(p + 8);
    // The counters must fit in what follows the head; bytes left over after them are allowed.
    // *counters_len is written only on success.
    if (n > len - QOX_STOR_PERF_HEAD_SIZE) return QOX_ERR_PROTO;
    *counters_len = n;
    return 0;
}

// ---- partitions ----------------------------------------------------------------------

std::string qox_stor_format_partition(const qox_stor_partition* p) {
    char buf[64];
    if (p->type == QOX_STOR_PART_HASHING) {
        snprintf(buf, sizeof(buf), "%016llx-%016llx", static_cast<unsigned long long>(p->lo),
                 static_cast<unsigned long long>(p->hi));
        return buf;
    }
    // The key holds the lower bound followed directly by the upper one: "applemango" with lengths
    // 5 and 5 prints as "apple-mango". The sum is taken in 64 bits so that two large lengths
    // cannot wrap past the check. Lengths beyond the key fall through to the "Unknown" text.
    if (p->type == QOX_STOR_PART_LEXICAL && uint64_t{p->lex_lo_len} + p->lex_hi_len <= p->key.size()) {
        const char* k = reinterpret_cast<const char*>(p->key.data());
        return std::string(k, p->lex_lo_len) + "-" + std::string(k + p->lex_lo_len, p->lex_hi_len);
    }
    snprintf(buf, sizeof(buf), "Unknown partition type %d", static_cast<int>(p->type));
    return buf;
}

uint32_t qox_stor_partition_decode(const uint8_t* p, uint64_t avail, qox_stor_partition* out) {
    if (avail < QOX_STOR_PART_HEAD_SIZE) return QOX_ERR_PROTO;
    out->type = qox_get_le32(p);
    uint32_t k = qox_get_le32(p + 4);
    // avail is at least the head size here, so the subtraction cannot wrap, and the key copied
    // below stays within avail.
    if (k > avail - QOX_STOR_PART_HEAD_SIZE) return QOX_ERR_PROTO;
    out->lo = qox_get_le64(p + 8);
    out->hi = qox_get_le64(p + 16);
    // The lexical lengths occupy the same bytes as lo, and both views are filled whatever the type
    // is. Lengths 5 and 7 also make lo 0x0000000700000005, so readers must pick the fields by
    // type.
    out->lex_lo_len = qox_get_le32(p + 8);
    out->lex_hi_len = qox_get_le32(p + 12);
    out->key.assign(p + QOX_STOR_PART_HEAD_SIZE, p + QOX_STOR_PART_HEAD_SIZE + k);
    return 0;
}

void qox_stor_partition_encode(const qox_stor_partition* p, uint8_t* out) {
    qox_put_le32(out, p->type);
    qox_put_le32(out + 4, static_cast<uint32_t>(p->key.size()));
    if (p->type == QOX_STOR_PART_LEXICAL) {
        qox_put_le32(out + 8, p->lex_lo_len);
        qox_put_le32(out + 12, p->lex_hi_len);
        // Lexical partitions do not use the second half of the range; writing zero keeps stale
        // buffer bytes out of the message.
        qox_put_le64(out + 16, 0);
    } else {
        qox_put_le64(out + 8, p->lo);
        qox_put_le64(out + 16, p->hi);
    }
    if (!p->key.empty()) memcpy(out + QOX_STOR_PART_HEAD_SIZE, p->key.data(), p->key.size());
}

// ---- entries -------------------------------------------------------------------------

void qox_stor_cfg_entry_encode(const qox_stor_svc_cfg_entry* e, uint8_t* out) {
    // Clearing first leaves the bytes between the fields below, such as 16 to 23, as zero.
    memset(out, 0, QOX_STOR_CFG_ENTRY_HEAD);
    qox_put_le32(out, 1);
    qox_put_le32(out + 4, e->status);
    qox_put_le64(out + 8, e->id);
    qox_put_le32(out + 24, static_cast<uint32_t>(e->path.size()));
    qox_stor_partition_encode(&e->part, out + 32);
    // The path starts right after the key, without a separator or terminator; the two stored
    // lengths are what tells them apart.
    if (!e->path.empty()) memcpy(out + QOX_STOR_CFG_ENTRY_HEAD + e->part.key.size(), e->path.data(), e->path.size());
}

uint32_t qox_stor_cfg_entry_decode(const uint8_t* msg, uint32_t len, uint32_t off, qox_stor_svc_cfg_entry* e,
                                   uint32_t* size) {
    // off is tested against len first, because len - off would wrap for an offset past the end.
    if (off > len || len - off < QOX_STOR_CFG_ENTRY_HEAD) return QOX_ERR_PROTO;
    const uint8_t* p = msg + off;
    uint64_t avail = len - off;
    // The key length sits at offset 4 of the partition head, which starts at byte 32 of the entry.
    // It is read ahead of the partition because the path's position depends on it.
    uint64_t k = qox_get_le32(p + 36);
    uint64_t plen = qox_get_le32(p + 24);
    // In 64 bits, two 32-bit lengths plus the head cannot wrap. Nothing is written to *e until the
    // whole entry is known to fit.
    if (QOX_STOR_CFG_ENTRY_HEAD + k + plen > avail) return QOX_ERR_PROTO;
    e->status = qox_get_le32(p + 4);
    e->id = qox_get_le64(p + 8);
    // The partition gets just its head and key as available bytes, so its decoder cannot reach
    // into the path.
    if (qox_stor_partition_decode(p + 32, QOX_STOR_PART_HEAD_SIZE + k, &e->part) != 0) return QOX_ERR_PROTO;
    e->path.assign(reinterpret_cast<const char*>(p + QOX_STOR_CFG_ENTRY_HEAD + k), plen);
    *size = static_cast<uint32_t>(QOX_STOR_CFG_ENTRY_HEAD + k + plen);
    return 0;
}

void qox_stor_status_entry_encode(const qox_stor_svc_status_entry* e, uint8_t* out) {
    memset(out, 0, QOX_STOR_SVC_ENTRY_HEAD);
    qox_put_le64(out, e->id);
    qox_put_le32(out + 8, e->status);
    qox_put_le64(out + 16, e->uptime_ms);
    qox_put_le32(out + 24, static_cast<uint32_t>(e->addrs.size()));
    qox_put_le64(out + 32, e->bond_seq);
    qox_put_le64(out + 40, e->host_id);
    // Addresses follow the head back to back, 24 bytes each; address 2 starts 48 bytes after the
    // head.
    for (size_t i = 0; i < e->addrs.size(); i++) memcpy(out + QOX_STOR_SVC_ENTRY_HEAD + 24 * i, e->addrs[i].b, 24);
}

uint32_t qox_stor_status_entry_decode(const uint8_t* msg, uint32_t len, uint32_t off, qox_stor_svc_status_entry* e,
                                      uint32_t* size) {
    if (off > len || len - off < QOX_STOR_SVC_ENTRY_HEAD) return QOX_ERR_PROTO;
    const uint8_t* p = msg + off;
    uint64_t a = qox_get_le32(p + 24);
    // Needs 64 bits: a count of 178956971 times 24 is 4294967304, which would wrap to 8 in 32 bits
    // and pass the check below.
    uint64_t total = QOX_STOR_SVC_ENTRY_HEAD + 24 * a;
    if (total > len - off) return QOX_ERR_PROTO;
    e->id = qox_get_le64(p);
    e->status = qox_get_le32(p + 8);
    e->uptime_ms = qox_get_le64(p + 16);
    e->bond_seq = qox_get_le64(p + 32);
    e->host_id = qox_get_le64(p + 40);
    // Sized only after the check, so the allocation is bounded by the message length and not by
    // the count alone.
    e->addrs.resize(a);
    for (uint64_t i = 0; i < a; i++) memcpy(e->addrs[i].b, p + QOX_STOR_SVC_ENTRY_HEAD + 24 * i, 24);
    *size = static_cast<uint32_t>(total);
    return 0;
}

// ---- list requests and replies -------------------------------------------------------

void qox_stor_lsc_req_encode(uint8_t* msg, uint64_t epoch, uint32_t pos) {
    qox_put_le64(msg + QOX_STOR_LSC_OFF_EPOCH, epoch);
    qox_put_le32(msg + QOX_STOR_LSC_OFF_POS, pos);
    qox_put_le32(msg + QOX_STOR_LSC_OFF_POS + 4, 0);
}

void qox_stor_ls_req_encode(uint8_t* msg, uint64_t epoch, uint32_t pos) {
    // Must come before the fields are stored, or it would wipe those lying in the cleared range.
    memset(msg + 80, 0, QOX_STOR_LS_REQ_SIZE - 80);
    qox_put_le64(msg + QOX_STOR_LS_OFF_EPOCH, epoch);
    qox_put_le32(msg + QOX_STOR_LS_OFF_POS, pos);
}

uint32_t qox_stor_lsc_req_decode(const uint8_t* msg, uint32_t len, uint64_t* epoch, uint32_t* pos) {
    // A short request leaves *epoch and *pos unchanged, so callers must check the return value
    // before using them.
    if (len < QOX_STOR_LSC_REQ_SIZE) return QOX_ERR_PROTO;
    *epoch = qox_get_le64(msg + QOX_STOR_LSC_OFF_EPOCH);
    *pos = qox_get_le32(msg + QOX_STOR_LSC_OFF_POS);
    return 0;
}

uint32_t qox_stor_ls_req_decode(const uint8_t* msg, uint32_t len, uint64_t* epoch, uint32_t* pos) {
    if (len < QOX_STOR_LS_REQ_SIZE) return QOX_ERR_PROTO;
    *epoch = qox_get_le64(msg + QOX_STOR_LS_OFF_EPOCH);
    *pos = qox_get_le32(msg + QOX_STOR_LS_OFF_POS);
    return 0;
}

void qox_stor_lsc_rsp_encode(uint8_t* msg, const qox_stor_list_page* pg) {
    // Writes just the page's fixed fields. The caller places the entries and must keep count in
    // step with them.
    qox_put_le64(msg + QOX_STOR_LSC_RSP_OFF_EPOCH, pg->epoch);
    qox_put_le32(msg + QOX_STOR_LSC_RSP_OFF_COUNT, pg->count);
    qox_put_le32(msg + QOX_STOR_LSC_RSP_OFF_POS, pg->pos);
    qox_put_le32(msg + QOX_STOR_LSC_RSP_OFF_MORE, pg->more);
    qox_put_le32(msg + QOX_STOR_LSC_RSP_OFF_MORE + 4, 0);
}

void qox_stor_ls_rsp_encode(uint8_t* msg, const qox_stor_list_page* pg) {
    memset(msg + 80, 0, 8);
    qox_put_le64(msg + QOX_STOR_LS_RSP_OFF_EPOCH, pg->epoch);
    qox_put_le32(msg + QOX_STOR_LS_RSP_OFF_COUNT, pg->count);
    qox_put_le32(msg + QOX_STOR_LS_RSP_OFF_POS, pg->pos);
    qox_put_le32(msg + QOX_STOR_LS_RSP_OFF_MORE, pg->more);
    qox_put_le32(msg + QOX_STOR_LS_RSP_OFF_MORE + 4, 0);
}

uint32_t qox_stor_lsc_rsp_decode(const uint8_t* msg, uint32_t len, qox_stor_list_page* pg) {
    // Checks the fixed part only. count is passed on as received, so a caller walking the entries
    // relies on the entry decoders to check each one against the message length.
    if (len < QOX_STOR_LSC_RSP_FIXED) return QOX_ERR_PROTO;
    pg->epoch = qox_get_le64(msg + QOX_STOR_LSC_RSP_OFF_EPOCH);
    pg->count = qox_get_le32(msg + QOX_STOR_LSC_RSP_OFF_COUNT);
    pg->pos = qox_get_le32(msg + QOX_STOR_LSC_RSP_OFF_POS);
    pg->more = qox_get_le32(msg + QOX_STOR_LSC_RSP_OFF_MORE);
    return 0;
}

uint32_t qox_stor_ls_rsp_decode(const uint8_t* msg, uint32_t len, qox_stor_list_page* pg) {
    // Same fields as the lsc reply but with its own offsets and minimum size, so the two decoders
    // are not interchangeable.
    if (len < QOX_STOR_LS_RSP_FIXED) return QOX_ERR_PROTO;
    pg->epoch = qox_get_le64(msg + QOX_STOR_LS_RSP_OFF_EPOCH);
    pg->count = qox_get_le32(msg + QOX_STOR_LS_RSP_OFF_COUNT);
    pg->pos = qox_get_le32(msg + QOX_STOR_LS_RSP_OFF_POS);
    pg->more = qox_get_le32(msg + QOX_STOR_LS_RSP_OFF_MORE);
    return 0;
}
