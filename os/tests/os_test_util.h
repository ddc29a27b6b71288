// Helpers of the object server's process tests: a real quarnos in a private
// sysroot, object messages built as clients build them, replies read back.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qox/base.h"
#include "qox/perfcounter.h"
#include "qox/util.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "os_format.h"
#include "quarn_test/client.h"
#include "quarn_test/harness.h"
#include "quarn_test/standin_agent.h"

namespace os_test {

using namespace quarn_test;
using namespace os_fmt;

// The result is 16 lowercase digits padded with zeros: 0xa01 gives 0000000000000a01.
inline std::string hex_id(uint64_t id) {
    char b[20];
    snprintf(b, sizeof(b), "%016llx", static_cast<unsigned long long>(id));
    return b;
}

using ObjId = std::array<uint8_t, 64>;

inline ObjId make_obj_id(std::mt19937_64& rng) {
    ObjId id;
    // Eight draws fill the 64 bytes. The fixed byte order makes one generator state give the same
    // id on every host.
    for (size_t i = 0; i < id.size(); i += 8) qox_put_le64(id.data() + i, rng());
    return id;
}

// Equal n and seed give equal bytes, so a test can regenerate expected data instead of keeping it.
// A shorter pattern is a prefix of a longer one with the same seed.
inline std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937_64 r(seed);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t x = r();
        // The second bound cuts the last draw: with n = 10 it supplies only bytes 8 and 9.
        for (size_t j = 0; j < 8 && i + j < n; j++) v[i + j] = static_cast<uint8_t>(x >> (8 * j));
    }
    return v;
}

// One object message as a client builds it.
struct ObjMsg {
    uint64_t ref = 0;
    ObjId id{};
    uint32_t op = 0;
    uint32_t flags = 0;
    uint64_t exp_owner = 0, data_off = 0, attr_mask = 0, writer_epoch = 0, obj_sn = 0, data_sn = 0;
    std::array<uint8_t, 384> inode{};
    std::string name;
    // Encoded only when name is not empty.
    uint16_t prefix_len = 0;
    std::vector<uint8_t> meta;
    std::vector<uint8_t> data;
    uint32_t read_len = 0;          // lookup: the data descriptor's length
    bool with_gc_id = false;        // the GC id made from the location
    // Sent as it stands unless with_gc_id is set.
    std::array<uint8_t, 16> gc_id{};
    // Counted from the start of the message, header included, so a non-zero value must be at least
    // QOX_STOR_HDR_SIZE.
    uint32_t truncate = 0;          // send only this many bytes (0: all)

    // The setters write straight into the encoded inode and return the message, so calls can be
    // chained.
    ObjMsg& size(uint64_t s) { qox_put_le64(inode.data() + INO_OFF_SIZE, s); return *this; }
    ObjMsg& owner(uint64_t o) { qox_put_le64(inode.data() + INO_OFF_OWNER, o); return *this; }
    ObjMsg& attrs(uint64_t a) { qox_put_le64(inode.data() + INO_OFF_ATTRS, a); return *this; }
    ObjMsg& stat(int i, uint64_t s) { qox_put_le64(inode.data() + INO_OFF_STATS + 8 * i, s); return *this; }

    // Builds the message with room for the header, because the OBJ_OFF_ constants and the part
    // offsets count from the message start, then returns only what follows the header.
    std::vector<uint8_t> payload() const {
        // Zero-filled, so the descriptor of an absent part reads as offset 0, length 0.
        std::vector<uint8_t> m(OBJ_MSG_SIZE);
        uint8_t* p = m.data();
        qox_put_le64(p + OBJ_OFF_REF, ref);
        memcpy(p + OBJ_OFF_ID, id.data(), 64);
        qox_put_le32(p + OBJ_OFF_OP, op);
        qox_put_le32(p + OBJ_OFF_FLAGS, flags);
        qox_put_le64(p + OBJ_OFF_EXP_OWNER, exp_owner);
        qox_put_le64(p + OBJ_OFF_DATA_OFF, data_off);
        qox_put_le64(p + OBJ_OFF_ATTR_MASK, attr_mask);
        qox_put_le64(p + OBJ_OFF_WRITER_EPOCH, writer_epoch);
        qox_put_le64(p + OBJ_OFF_OBJ_SN, obj_sn);
        qox_put_le64(p + OBJ_OFF_DATA_SN, data_sn);
        memcpy(p + OBJ_OFF_INODE, inode.data(), 384);
        if (!name.empty()) {
            // This descriptor is a 16-bit length, the prefix length and then a 32-bit offset,
            // unlike meta and data, which store offset before length. The offset is taken before
            // the append, when m.size() is still where the name will start.
            qox_put_le16(p + OBJ_OFF_NAME, static_cast<uint16_t>(name.size()));
            qox_put_le16(p + OBJ_OFF_NAME + 2, prefix_len);
            qox_put_le32(p + OBJ_OFF_NAME + 4, static_cast<uint32_t>(m.size()));
            m.insert(m.end(), name.begin(), name.end());
            // The insert may have moved the buffer, so p must be fetched again before the next
            // write through it.
            p = m.data();
        }
        if (!meta.empty()) {
            // Parts follow each other without padding: after a 5-byte name, meta starts at
            // OBJ_MSG_SIZE + 5.
            qox_put_le32(p + OBJ_OFF_META, static_cast<uint32_t>(m.size()));
            qox_put_le32(p + OBJ_OFF_META + 4, static_cast<uint32_t>(meta.size()));
            m.insert(m.end(), meta.begin(), meta.end());
            p = m.data();
        }
        if (!data.empty()) {
            qox_put_le32(p + OBJ_OFF_DATA, static_cast<uint32_t>(m.size()));
            qox_put_le32(p + OBJ_OFF_DATA + 4, static_cast<uint32_t>(data.size()));
            m.insert(m.end(), data.begin(), data.end());
            p = m.data();
        } else if (read_len) {
            // Only the wanted length is announced; the offset stays 0 and no bytes are appended.
            qox_put_le32(p + OBJ_OFF_DATA + 4, read_len);
        }
        if (with_gc_id) {
            // Hashes the encoded bytes, so it has to run after the fields above are stored.
            qox_md5(p + OBJ_OFF_REF, OBJ_LOC_SIZE, p + OBJ_OFF_GC_ID);
        } else {
            memcpy(p + OBJ_OFF_GC_ID, gc_id.data(), 16);
        }
        // Cutting comes last, so the descriptors still state the full offsets and lengths of parts
        // that are no longer there.
        if (truncate) m.resize(truncate);
        return std::vector<uint8_t>(m.begin() + QOX_STOR_HDR_SIZE, m.end());
    }
};

// A reply as received.
struct ObjReply {
    // Copies share one reply; pointers from b() and inode() are valid only while it lives.
    std::shared_ptr<Reply> r;
    uint32_t code() const { return r->code(); }
    const uint8_t* b() const { return r->bytes.data(); }
    // Check this before the field accessors, which do no length checks. It does not look at
    // code().
    bool ok() const { return r->status == 0 && r->bytes.size() >= OBJ_MSG_SIZE; }
    uint64_t u64(uint32_t off) const { return qox_get_le64(b() + off); }
    const uint8_t* inode() const { return b() + OBJ_OFF_INODE; }
    uint64_t size() const { return qox_get_le64(inode() + INO_OFF_SIZE); }
    uint64_t owner() const { return qox_get_le64(inode() + INO_OFF_OWNER); }
    int chunk_bits() const { return inode()[INO_OFF_CHUNK_BITS]; }
    uint32_t nrefs() const { return inode()[INO_OFF_NREFS]; }
    uint64_t ref(int i) const { return qox_get_le64(inode() + INO_OFF_REFS + 8 * i); }
    // Reads the same area as inode(), but by the extent layout.
    uint64_t slot(int s) const { return qox_get_le64(inode() + EXT_OFF_SLOTS + 8 * s); }
    uint64_t epoch() const { return qox_stor_hdr_epoch(b()); }
    // Takes the position of an offset-then-length pair, which fits data and meta but not the name.
    std::vector<uint8_t> part(uint32_t descr) const {
        uint32_t off = qox_get_le32(b() + descr), len = qox_get_le32(b() + descr + 4);
        // Summed in 64 bits, since 0xfffffff0 + 0x20 would wrap to 0x10 and pass. An empty result
        // means either out of range or zero length.
        if (off + uint64_t(len) > r->bytes.size()) return {};
        return std::vector<uint8_t>(b() + off, b() + off + len);
    }
    std::vector<uint8_t> data() const { return part(OBJ_OFF_DATA); }
    std::vector<uint8_t> meta() const { return part(OBJ_OFF_META); }
};

// Counters of a monitor reply, by id (u64 ones only).
inline std::map<uint32_t, uint64_t> monitor_u64(const std::vector<uint8_t>& rsp) {
    std::map<uint32_t, uint64_t> out;
    if (rsp.size() < 96) return out;
    const uint8_t* pos = rsp.data() + 96;
    size_t rem = rsp.size() - 96;
    while (rem >= 8) {
        uint16_t kind = qox_get_le16(pos), len = qox_get_le16(pos + 2);
        // The length includes the 8-byte record head. Refusing less also guarantees progress, as a
        // length of 0 would loop forever; records read so far are kept.
        if (len < 8 || len > rem) break;
        if (kind == QOX_PERF_U64) out[qox_get_le32(pos + 4)] = qox_get_le64(pos + 8);
        // Stepping by the record's own length also passes over the other kinds.
        pos += len;
        rem -= len;
    }
    return out;
}

// A quarnos of its own in a private sysroot, with the stand-in host agent
// that gives it its configuration (the whole tag space).
class OsServer {
public:
    // Keeps a reference to sys, which must outlive this object. No process runs until create() or
    // start().
    explicit OsServer(Sysroot& sys, uint64_t id = 0x1000000000000a01ull) : sys_(sys), id_(id) {}

    std::vector<std::string> args() const { return {"-r", sys_.cluster_root(), "-i", hex_id(id_)}; }

    // Create the storage (a run that creates, commits and stops).
    void create(const StartOptions& so = {}) {
        dir_ = sys_.service_dir(id_);
        auto a = args();
        a.push_back("-n");
        Daemon& d = sys_.start("os/quarnos", a, so);
        // A failed assertion returns from create() only, so the calling test goes on. d_ is left
        // alone: this run is not the one stop() and daemon() refer to.
        ASSERT_EQ(d.wait_exit(), 0) << d.log();
    }
    // Start on the created storage and wait until it serves (with
    // `configured` false no agent answers: the server knows no configuration).
    Daemon& start(const StartOptions& so = {}, bool configured = true) {
        dir_ = sys_.service_dir(id_);
        // The agent is made at the first configured start, before the server is launched, and is
        // kept across restarts.
        if (configured && !agent_) {
            agent_ = std::make_unique<StandInAgent>(sys_);
            agent_->add_service(id_, 0, 0xffffffffull);
        }
        // Chosen once, so a restarted server listens on the same port.
        if (!port_) port_ = free_port();
        sys_.write(dir_ + "/control/listen_addr", "127.0.0.1:" + std::to_string(port_) + "\n");
        Daemon& d = sys_.start("os/quarnos", args(), so);
        d_ = &d;
        // EXPECT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(d.wait_log("accepting requests")) << d.log();
        if (configured) {
            // Until its framework client has the configuration.
            Client c(sys_.cluster_id());
            EXPECT_TRUE(eventually([&] {
                // A server that has exited ends the wait at once and counts as success here, so a
                // test expecting it to live must check running().
                if (!d.running()) return true;
                return c.call(port_, Client::request(QOX_STOR_PING_REQ, id_))->status == 0;
            })) << d.log();
        }
        return d;
    }
    // Gives -1 if start() was never called.
    int stop() { return d_ ? d_->stop() : -1; }
    // Valid only after start().
    Daemon& daemon() { return *d_; }
    // Null until the first configured start.
    StandInAgent* agent() { return agent_.get(); }
    uint16_t port() const { return port_; }
    uint64_t id() const { return id_; }
    const std::string& dir() const { return dir_; }

private:
    Sysroot& sys_;
    uint64_t id_;
    std::string dir_;
    uint16_t port_ = 0;
    // Not owned; replaced at each start().
    Daemon* d_ = nullptr;
    std::unique_ptr<StandInAgent> agent_;
};

}  // namespace os_test
