// The shared-state blob: what one agent tells the others about the services
// running on its host. It travels as the opaque payload of the gossip
// engine (gossip_format.h); the receiving agent applies it to its service
// table (shared_state.cc).
//
// Layout, version 1, little-endian; the blob's size is in its own header:
//   0   u32 version (1; a version-0 blob is read as version 1)
//   4   u32 total size in bytes: 88 + the records
//   8   48 reserved bytes, 0
//   56  u64 configuration epoch of the services list the sender knows
//   64  u64 configuration epoch of the host list the sender knows
//   72  u64 the sender's bonding SN
//   80  u32 number of service records
//   84  u32 reserved, 0
//   88  the service records, back to back
//
// Service record, 64 bytes followed by n addresses of 24 bytes (the sender
// writes n = 1 for an ACTIVE service, else 0):
//   0   u64 service id
//   8   u32 status (1 OFFLINE, 2 INACTIVE, 3 ACTIVE, 4 FAILED)
//   12  u32 reserved
//   16  u64 uptime in ms as last reported by the service
//   24  u32 n, the addresses that follow
//   28  u32 reserved
//   32  u64 bonding SN of the service
//   40  u64 current host id (the sender's host id)
//   48  u64 reserved
//   56  u64 persistent host id, 0 for none
//   64  24 x n network addresses (qox/netaddr.h)
//
// Only services whose current host is the sender are in its blob. Every
// size a reader takes from a blob is checked against the bytes received
// (and against the blob's own size field) before use; the arithmetic is
// 64-bit, so no count overflows a check.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "qox/base.h"
#include "qox/netaddr.h"

enum : uint32_t {
    SS_VERSION = 1,
    SS_HDR_SIZE = 88,
    SS_OFF_VERSION = 0,
    SS_OFF_SIZE = 4,
    SS_OFF_SVC_EPOCH = 56,
    SS_OFF_HOST_EPOCH = 64,
    SS_OFF_BOND_SN = 72,
    SS_OFF_COUNT = 80,

    SS_REC_SIZE = 64,
    SS_ADDR_SIZE = 24,
    SS_REC_OFF_ID = 0,
    SS_REC_OFF_STATUS = 8,
    SS_REC_OFF_UPTIME = 16,
    SS_REC_OFF_NADDR = 24,
    SS_REC_OFF_BOND_SN = 32,
    SS_REC_OFF_CUR_HOST = 40,
    SS_REC_OFF_PERS_HOST = 56,

    // Growth step of a blob being built.
    SS_ALLOC_STEP = 135168,
};

struct ss_header {
    uint32_t version = SS_VERSION;
    uint32_t size = SS_HDR_SIZE;
    uint64_t svc_epoch = 0;
    uint64_t host_epoch = 0;
    uint64_t bond_sn = 0;
    uint32_t count = 0;
};

struct ss_record {
    uint64_t id = 0;
    uint32_t status = 0;
    uint64_t uptime = 0;
    uint32_t naddr = 0;
    uint64_t bond_sn = 0;
    uint64_t cur_host = 0;
    uint64_t pers_host = 0;
    const uint8_t* addrs = nullptr;   // naddr x 24 bytes inside the blob
};

enum ss_parse_err : int {
    SS_OK = 0,
    SS_ERR_SHORT = 1,      // "wrong size": below the header
    SS_ERR_VERSION = 2,    // "Unsupported shared state version %d"
    SS_ERR_SIZES = 3,      // "wrong size for v1"
};

// Blob builder: the header is written by ss_finish.
class ss_builder {
public:
    void add(const ss_record& r, const qox_netaddr* addr) {
        uint32_t n = addr ? 1 : 0;
        size_t at = buf_.size();
        buf_.resize(at + SS_REC_SIZE + SS_ADDR_SIZE * n, 0);
        uint8_t* p = buf_.data() + at;
        qox_put_le64(p + SS_REC_OFF_ID, r.id);
        qox_put_le32(p + SS_REC_OFF_STATUS, r.status);
        qox_put_le64(p + SS_REC_OFF_UPTIME, r.uptime);
        qox_put_le32(p + SS_REC_OFF_NADDR, n);
        qox_put_le64(p + SS_REC_OFF_BOND_SN, r.bond_sn);
        qox_put_le64(p + SS_REC_OFF_CUR_HOST, r.cur_host);
        qox_put_le64(p + SS_REC_OFF_PERS_HOST, r.pers_host);
        if (addr) memcpy(p + SS_REC_SIZE, addr->b, SS_ADDR_SIZE);
        count_++;
    }
    // The whole blob.
    std::vector<uint8_t> finish(uint64_t svc_epoch, uint64_t host_epoch, uint64_t bond_sn) {
        uint8_t* p = buf_.data();
        memset(p, 0, SS_HDR_SIZE);
        qox_put_le32(p + SS_OFF_VERSION, SS_VERSION);
        qox_put_le32(p + SS_OFF_SIZE, static_cast<uint32_t>(buf_.size()));
        qox_put_le64(p + SS_OFF_SVC_EPOCH, svc_epoch);
        qox_put_le64(p + SS_OFF_HOST_EPOCH, host_epoch);
        qox_put_le64(p + SS_OFF_BOND_SN, bond_sn);
        qox_put_le32(p + SS_OFF_COUNT, count_);
        return std::move(buf_);
    }
    ss_builder() {
        buf_.reserve(SS_ALLOC_STEP);
        buf_.resize(SS_HDR_SIZE, 0);
    }

private:
    std::vector<uint8_t> buf_;
    uint32_t count_ = 0;
};

// Check the header of a blob of `len` received bytes: length, version and
// the size field against the bytes present and the record count.
[[nodiscard]] inline ss_parse_err ss_parse_header(const uint8_t* blob, uint64_t len, ss_header* h) {
    if (!blob || len < SS_HDR_SIZE) return SS_ERR_SHORT;
    h->version = qox_get_le32(blob + SS_OFF_VERSION);
    if (h->version > SS_VERSION) return SS_ERR_VERSION;
    h->size = qox_get_le32(blob + SS_OFF_SIZE);
    h->svc_epoch = qox_get_le64(blob + SS_OFF_SVC_EPOCH);
    h->host_epoch = qox_get_le64(blob + SS_OFF_HOST_EPOCH);
    h->bond_sn = qox_get_le64(blob + SS_OFF_BOND_SN);
    h->count = qox_get_le32(blob + SS_OFF_COUNT);
    if (h->size > len || h->size < SS_HDR_SIZE ||
        uint64_t{h->size} - SS_HDR_SIZE < uint64_t{SS_REC_SIZE} * h->count)
        return SS_ERR_SIZES;
    return SS_OK;
}

// The record at *pos of a blob whose checked size is `size`; advances
// *pos. SS_ERR_SIZES when the record or its addresses do not fit.
[[nodiscard]] inline ss_parse_err ss_next_record(const uint8_t* blob, uint32_t size, uint64_t* pos, ss_record* r) {
    if (*pos + SS_REC_SIZE > size) return SS_ERR_SIZES;
    const uint8_t* p = blob + *pos;
    r->naddr = qox_get_le32(p + SS_REC_OFF_NADDR);
    uint64_t need = SS_REC_SIZE + uint64_t{SS_ADDR_SIZE} * r->naddr;
    if (*pos + need > size) return SS_ERR_SIZES;
    r->id = qox_get_le64(p + SS_REC_OFF_ID);
    r->status = qox_get_le32(p + SS_REC_OFF_STATUS);
    r->uptime = qox_get_le64(p + SS_REC_OFF_UPTIME);
    r->bond_sn = qox_get_le64(p + SS_REC_OFF_BOND_SN);
    r->cur_host = qox_get_le64(p + SS_REC_OFF_CUR_HOST);
    r->pers_host = qox_get_le64(p + SS_REC_OFF_PERS_HOST);
    r->addrs = r->naddr ? p + SS_REC_SIZE : nullptr;
    *pos += need;
    return SS_OK;
}
