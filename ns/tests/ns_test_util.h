// Helpers of the name server's process tests: a real quarnns in a private
// sysroot, reached over RPC with the cluster key, and builders and readers
// of its messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ns_format.h"
#include "qox/base.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_test/client.h"
#include "quarn_test/harness.h"
#include "quarn_test/standin_agent.h"

namespace nst {

using namespace quarn_test;

// Builds requests field by field, reads listing replies and runs the server under test. NameMsg
// and ListMsg turn plain fields into a payload without the storage header, which Client::request
// is given, while parse_list takes a whole reply apart, header included. NsServer first writes the
// listen address and registers the service with the agent; a test then calls create() for new
// storage and start() for the serving run. Several message fields can be set to contradict each
// other, which lets a test send malformed requests.
constexpr uint64_t kNsId = 0x0800000000000021ull;
constexpr const char* kQuarnns = "ns/quarnns";

// Pads to 16 digits, so kNsId becomes 0800000000000021; with the terminator that takes 17 of the
// 20 bytes.
inline std::string hex_id(uint64_t id) {
    char b[20];
    snprintf(b, sizeof(b), "%016llx", static_cast<unsigned long long>(id));
    return b;
}

// A name message, field by field.
struct NameMsg {
    uint32_t op = NS_OP_LOOKUP;
    uint32_t flags = 0;
    uint32_t attr_mask = 0;
    std::string name;
    int plen = -1;                  // -1: the position after the last '/' (the directory prefix)
    uint64_t exp_epoch = 0;
    uint32_t rflags = 0;
    uint64_t epoch = 0;
    // Any negative value, not just -2, falls back to prefix_len(); a value from 0 up can make the
    // record disagree with the message's own prefix length.
    int rec_plen = -2;              // -2: plen
    int rec_dlen = -1;              // -1: data size
    uint64_t ref = 0;
    uint8_t loc_fill = 0;           // the 64 object-id bytes
    std::string data;
    uint64_t dir_sn = 0, dir_upd = 0;
    uint64_t lease_id = 0;
    uint64_t stor_epoch = 0, stamp = 0;

    // -1: a directory ("a/b/") names itself; a name "a/b/c" has "a/b/".
    uint16_t prefix_len() const {
        // An explicit plen wins unchecked, even past the end of the name. Otherwise "a/b/c" has
        // its last slash at 3 and yields 4, and "x" has none and yields 0.
        if (plen >= 0) return static_cast<uint16_t>(plen);
        if (!name.empty() && name.back() == '/') return static_cast<uint16_t>(name.size());
        size_t p = name.rfind('/');
        return p == std::string::npos ? 0 : static_cast<uint16_t>(p + 1);
    }
    std::vector<uint8_t> payload() const {
        // Offsets in the message count from the start of the storage header, so the buffer
        // includes that header, left zero, until the return cuts it off.
        std::vector<uint8_t> b(NS_MSG_SIZE + name.size() + data.size());
        uint8_t* p = b.data();
        qox_put_le32(p + NS_MSG_OFF_OP, op);
        qox_put_le32(p + NS_MSG_OFF_FLAGS, flags);
        qox_put_le32(p + NS_MSG_OFF_ATTR_MASK, attr_mask);
        qox_put_le64(p + NS_MSG_OFF_DIR_VER, dir_sn);
        qox_put_le64(p + NS_MSG_OFF_DIR_VER + 8, dir_upd);
        qox_put_le64(p + NS_MSG_OFF_LEASE_ID, lease_id);
        qox_put_le64(p + NS_MSG_OFF_STOR_EPOCH, stor_epoch);
        qox_put_le64(p + NS_MSG_OFF_STAMP, stamp);
        qox_put_le16(p + NS_MSG_OFF_NAME_LEN, static_cast<uint16_t>(name.size()));
        qox_put_le16(p + NS_MSG_OFF_PREFIX_LEN, prefix_len());
        qox_put_le32(p + NS_MSG_OFF_NAME_OFF, NS_MSG_SIZE);
        qox_put_le64(p + NS_MSG_OFF_EXP_EPOCH, exp_epoch);
        uint8_t* r = p + NS_MSG_OFF_REC;
        qox_put_le32(r + NS_REC_OFF_FLAGS, rflags);
        qox_put_le16(r + NS_REC_OFF_DLEN, static_cast<uint16_t>(rec_dlen >= 0 ? rec_dlen : data.size()));
        qox_put_le16(r + NS_REC_OFF_PLEN, static_cast<uint16_t>(rec_plen >= 0 ? rec_plen : prefix_len()));
        qox_put_le64(r + NS_REC_OFF_EPOCH, epoch);
        qox_put_le64(r + NS_REC_OFF_LOC, ref);
        memset(r + NS_REC_OFF_LOC + 8, loc_fill, 64);
        // The data follows the name directly: with a 5-byte name it starts at NS_MSG_SIZE + 5.
        // Without data the offset is 0.
        qox_put_le32(p + NS_MSG_OFF_DATA_OFF, data.empty() ? 0 : NS_MSG_SIZE + name.size());
        qox_put_le32(p + NS_MSG_OFF_DATA_LEN, static_cast<uint32_t>(data.size()));
        memcpy(p + NS_MSG_SIZE, name.data(), name.size());
        memcpy(p + NS_MSG_SIZE + name.size(), data.data(), data.size());
        // The header's 80 bytes are the client's.
        return std::vector<uint8_t>(b.begin() + QOX_STOR_HDR_SIZE, b.end());
    }
};

// A listing message.
struct ListMsg {
    uint32_t flags = 0;
    uint32_t limit = 0;
    std::string prefix;
    std::string delim;
    bool marker = false;
    std::string marker_name;
    uint32_t marker_rflags = 0;
    uint64_t marker_iflags = 0;
    uint32_t dir_len = 0;
    uint64_t dir_sn = 0, dir_upd = 0;

    std::vector<uint8_t> payload() const {
        // Order in the buffer: fixed part, marker item if there is one, marker name, prefix. Keep
        // marker_name empty unless marker is set, since its length shifts the prefix either way
        // but its bytes are copied only with a marker.
        const uint32_t fixed = marker ? NS_RD_FIXED + NS_RD_ITEM_SIZE : NS_RD_FIXED;
        std::vector<uint8_t> b(fixed + marker_name.size() + prefix.size());
        uint8_t* p = b.data();
        uint32_t f = flags;
        if (!prefix.empty()) f |= NS_RD_PREFIX;
        if (!delim.empty()) f |= NS_RD_DELIM;
        qox_put_le32(p + NS_RD_OFF_FLAGS, f);
        qox_put_le32(p + NS_RD_OFF_COUNT, marker ? 1 : 0);
        qox_put_le32(p + NS_RD_OFF_LIMIT, limit);
        qox_put_le32(p + NS_RD_OFF_DIR_LEN, dir_len);
        qox_put_le64(p + NS_RD_OFF_DIR_VER, dir_sn);
        qox_put_le64(p + NS_RD_OFF_DIR_VER + 8, dir_upd);
        qox_put_le32(p + NS_RD_OFF_PREFIX_OFF, static_cast<uint32_t>(fixed + marker_name.size()));
        qox_put_le32(p + NS_RD_OFF_PREFIX_LEN, static_cast<uint32_t>(prefix.size()));
        // The field takes 8 bytes: a longer delimiter is cut, a shorter one is followed by zeros.
        memcpy(p + NS_RD_OFF_DELIM, delim.data(), std::min<size_t>(delim.size(), 8));
        if (marker) {
            uint8_t* m = p + NS_RD_OFF_MARKER;
            qox_put_le32(m, marker_rflags);
            qox_put_le32(m + NS_ITEM_OFF_NAME_OFF, fixed);
            qox_put_le32(m + NS_ITEM_OFF_NAME_LEN, static_cast<uint32_t>(marker_name.size()));
            qox_put_le64(m + NS_ITEM_OFF_FLAGS, marker_iflags);
            memcpy(p + fixed, marker_name.data(), marker_name.size());
        }
        memcpy(p + fixed + marker_name.size(), prefix.data(), prefix.size());
        return std::vector<uint8_t>(b.begin() + QOX_STOR_HDR_SIZE, b.end());
    }
};

struct Item {
    std::string name;
    std::string data;
    uint32_t rflags = 0;
    bool common = false;
    bool last = false;
    uint64_t sn = 0;
};

// The items of a listing reply; fails the test on any offset outside it.
inline std::vector<Item> parse_list(const std::vector<uint8_t>& r) {
    std::vector<Item> out;
    EXPECT_GE(r.size(), size_t{NS_RD_FIXED});
    // EXPECT_GE records a failure and goes on, so the condition is tested again to keep the reads
    // below inside the reply. The bounds checks in the loop are doubled for the same reason.
    if (r.size() < NS_RD_FIXED) return out;
    EXPECT_EQ(qox_get_le32(r.data()), r.size());
    const uint32_t n = qox_get_le32(r.data() + NS_RD_OFF_COUNT);
    EXPECT_LE(NS_RD_FIXED + uint64_t{NS_RD_ITEM_SIZE} * n, r.size());
    // Counts the bytes accounted for. Two items with 3 and 5 name bytes and 10 data bytes each add
    // 28 to the fixed part and the item table; a gap alone, or bytes shared by two items alone,
    // breaks the equality at the end.
    uint64_t carried = NS_RD_FIXED + uint64_t{NS_RD_ITEM_SIZE} * n;
    for (uint32_t i = 0; i < n && NS_RD_FIXED + NS_RD_ITEM_SIZE * (i + 1) <= r.size(); i++) {
        const uint8_t* it = r.data() + NS_RD_FIXED + NS_RD_ITEM_SIZE * i;
        Item x;
        // Widened to 64 bits so that the sums below cannot wrap: in 32 bits 0xffffffff + 2 would
        // be 1 and pass the check.
        const uint64_t no = qox_get_le32(it + NS_ITEM_OFF_NAME_OFF), nl = qox_get_le32(it + NS_ITEM_OFF_NAME_LEN);
        const uint64_t dof = qox_get_le32(it + NS_ITEM_OFF_DATA_OFF), dl = qox_get_le32(it + NS_ITEM_OFF_DATA_LEN);
        EXPECT_LE(no + nl, r.size());
        EXPECT_LE(dof + dl, r.size());
        if (no + nl > r.size() || dof + dl > r.size()) break;
        x.name.assign(reinterpret_cast<const char*>(r.data() + no), nl);
        x.data.assign(reinterpret_cast<const char*>(r.data() + dof), dl);
        const uint64_t f = qox_get_le64(it + NS_ITEM_OFF_FLAGS);
        x.common = f & NS_ITEM_COMMON_PREFIX;
        x.last = f & NS_ITEM_LAST;
        x.rflags = ns_rec_flags(it);
        x.sn = ns_rec_sn(it);
        carried += nl + dl;
        out.push_back(x);
    }
    // A reply is sized to what it carries: nothing between or after.
    EXPECT_EQ(carried, r.size()) << n << " items";
    return out;
}

// A name server of its own in a fresh sysroot.
class NsServer {
public:
    // The server is configured at the stand-in agent with a partition of
    // one tag of its own.
    NsServer(Sysroot& sys, StandInAgent& agent, uint64_t id = kNsId) : sys_(sys), id_(id) {
        dir_ = sys_.service_dir(id_);
        port_ = free_port();
        // The port is not on the command line; it reaches the daemon through this file, which
        // therefore has to exist before a run.
        sys_.write(dir_ + "/control/listen_addr", "127.0.0.1:" + std::to_string(port_) + "\n");
        // The low 16 bits of the id give the single tag, 0x21 for kNsId, so servers sharing an
        // agent need ids that differ there.
        agent.add_service(id_, id_ & 0xffff, id_ & 0xffff);
    }
    const std::string& dir() const { return dir_; }
    uint16_t port() const { return port_; }
    uint64_t id() const { return id_; }

    std::vector<std::string> args(bool create) const {
        std::vector<std::string> a{"-r", sys_.cluster_root(), "-i", hex_id(id_), "-d", "7"};
        if (create) a.push_back("-n");
        a.insert(a.end(), extra_args.begin(), extra_args.end());
        return a;
    }
    // A create run: it commits the new storage once and ends with status 0.
    void create(const StartOptions& so = {}) {
        Daemon& d = sys_.start(kQuarnns, args(true), so);
        ASSERT_EQ(d.wait_exit(), 0) << d.log();
        ASSERT_NE(d.log().find("created successfully"), std::string::npos) << d.log();
    }
    // Start and wait until the start-up commit is done.
    Daemon& start(Client& c, const StartOptions& so = {}) {
        Daemon& d = sys_.start(kQuarnns, args(false), so);
        d_ = &d;
        EXPECT_TRUE(d.wait_listening(port_)) << d.log();
        // A listening port is not yet a ready server. The lookup repeats until the answer is
        // neither of the two codes tested; "x" need not exist, as any other code, an error
        // included, ends the wait.
        EXPECT_TRUE(eventually([&] {
            NameMsg m;
            m.op = NS_OP_LOOKUP;
            m.name = "x";
            auto r = c.call(port_, Client::request(QOX_STOR_NAME_REQ, id_, m.payload()));
            return r->code() != QOX_ERR_MAINTENANCE && r->code() != QOX_ERR_TRY_LATER;
        })) << d.log();
        return d;
    }
    Daemon* daemon() { return d_; }

    std::vector<std::string> extra_args;    // appended to every command line

private:
    // Held by reference, so the Sysroot must outlive this object.
    Sysroot& sys_;
    uint64_t id_;
    std::string dir_;
    uint16_t port_ = 0;
    // Null until start() has run; create() does not set it, as the daemon it starts is expected to
    // exit.
    Daemon* d_ = nullptr;
};

}  // namespace nst
