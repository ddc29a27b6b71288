// The object server black box: a real quarnos on loopback, reached over RPC
// with the digest module and the cluster key.
#include <signal.h>
#include <sys/stat.h>

#include <map>

#include "os_test_util.h"
#include "qox/netaddr.h"
#include "qox_quarn/fw_format.h"

namespace {

using namespace os_test;

// Creation refuses owner 0, so the tests need a non-zero owner; kOwner + 1 and kOwner + 7 stand in
// for other owners.
constexpr uint64_t kOwner = 0xa11ce;

// Googletest builds a new fixture for each test, so storage, server and client are never shared
// between tests, and counters can be compared with a fresh baseline. Messages are built by
// create_msg() and update_msg(), adjusted by the test where needed, and sent through call(), which
// wraps the answer as an ObjReply. Requests that are not object messages go through raw(). A test
// may stop and restart os_ to check what survives on disk.
class OsOps : public ::testing::Test {
protected:
    // The storage has to be created before the server is started on it.
    void SetUp() override {
        os_.create();
        os_.start();
    }

    ObjReply call(const ObjMsg& m) {
        return ObjReply{client_.call(os_.port(), Client::request(QOX_STOR_OBJ_REQ, os_.id(), m.payload()))};
    }
    // A dest of 0 means the server's own id, so this helper cannot address service id 0; any other
    // value is sent as given, which is how the admission test reaches a wrong service.
    std::shared_ptr<Reply> raw(uint32_t type, const std::vector<uint8_t>& payload, uint64_t dest = 0) {
        return client_.call(os_.port(), Client::request(type, dest ? dest : os_.id(), payload));
    }

    // The message always asks for a reference, 7 unless told otherwise, so that unref() with its
    // default can later remove the object. Tests add flags with |= to keep OBJ_FL_ADD_REF;
    // assigning flags drops the reference, as the dump test does on purpose.
    ObjMsg create_msg(const ObjId& id, uint64_t size, uint64_t ref = 7) {
        ObjMsg m;
        m.id = id;
        m.ref = ref;
        m.op = OBJ_OP_CREATE;
        m.flags = OBJ_FL_ADD_REF;
        m.size(size).owner(kOwner);
        return m;
    }
    ObjReply create(const ObjId& id, uint64_t size, uint64_t ref = 7) { return call(create_msg(id, size, ref)); }

    // Sets only the fields every update shares. The caller must fill in whatever its flags call
    // for, such as the size for OBJ_FL_SIZE or exp_owner for OBJ_FL_OWNER.
    ObjMsg update_msg(const ObjId& id, uint32_t flags, uint64_t ref = 7) {
        ObjMsg m;
        m.id = id;
        m.ref = ref;
        m.op = OBJ_OP_UPDATE;
        m.flags = flags;
        return m;
    }
    ObjReply write(const ObjId& id, uint64_t off, const std::vector<uint8_t>& data, uint32_t extra = 0) {
        ObjMsg m = update_msg(id, OBJ_FL_DATA | extra);
        m.data_off = off;
        m.data = data;
        return call(m);
    }
    // Range and length go out unchecked, so tests can also ask for zero bytes or for bytes past
    // the end of the object.
    ObjReply read(const ObjId& id, uint64_t off, uint32_t len, uint32_t extra = 0) {
        ObjMsg m;
        m.id = id;
        m.op = OBJ_OP_LOOKUP;
        m.flags = OBJ_FL_READ | extra;
        m.data_off = off;
        m.read_len = len;
        return call(m);
    }
    ObjReply lookup(const ObjId& id, uint32_t flags = 0) {
        ObjMsg m;
        m.id = id;
        m.op = OBJ_OP_LOOKUP;
        m.flags = flags;
        return call(m);
    }
    // Taking away the last reference deletes the object, so for an object made by create() with
    // the default reference this is the delete call.
    ObjReply unref(const ObjId& id, uint64_t ref = 7) { return call(update_msg(id, OBJ_FL_DEL_REF, ref)); }

    // The monitor request needs 16 payload bytes, and the word at offset 4 must be zero, so an
    // all-zero buffer is a valid request. The result maps counter ids to values.
    std::map<uint32_t, uint64_t> counters() {
        std::vector<uint8_t> p(16);
        auto r = raw(QOX_STOR_MONITOR_REQ, p);
        EXPECT_EQ(r->status, 0u);
        return monitor_u64(r->bytes);
    }

    // Declaration order matters: os_ and client_ are initialised from sys_, so it must come first,
    // and being first it is also destroyed after them.
    Sysroot sys_;
    OsServer os_{sys_};
    Client client_{sys_.cluster_id()};
    std::mt19937_64 rng_{std::random_device{}()};
};

TEST_F(OsOps, AdmissionPingMonitorAndUnknownTypes) {
    EXPECT_EQ(raw(QOX_STOR_PING_REQ, {})->status, 0u);
    // Another service id: 30; an unknown type: 2.
    EXPECT_EQ(raw(QOX_STOR_PING_REQ, {}, 0x1000000000000bbbull)->code(), uint32_t{QOX_ERR_INVAL});
    // The payload is long on purpose, so that the refusal is due to the type and not to a short
    // message.
    EXPECT_EQ(raw(0x1204, std::vector<uint8_t>(600))->code(), uint32_t{QOX_ERR_PROTO});
    // Monitor: 95 bytes is short; a non-zero word at 84 is refused.
    EXPECT_EQ(raw(QOX_STOR_MONITOR_REQ, std::vector<uint8_t>(15))->code(), uint32_t{QOX_ERR_PROTO});
    // Offsets in the messages count the 80-byte header in front of the payload: 15 payload bytes
    // make the 95 named above, and payload offset 4 is the word at 84.
    std::vector<uint8_t> bad(16);
    qox_put_le32(bad.data() + 4, 1);
    EXPECT_EQ(raw(QOX_STOR_MONITOR_REQ, bad)->code(), uint32_t{QOX_ERR_INVAL});
    auto c = counters();
    // Only presence is checked, with count(), because operator[] would insert a missing counter as
    // 0.
    EXPECT_TRUE(c.count(1));          // UPTIME
    EXPECT_EQ(c[8] & 2, 2u);          // STATUS: no data block yet
    EXPECT_EQ(c[32], 0u);             // BLOCKS
    // Object messages shorter than their fixed part, and unknown ops.
    ObjMsg m = create_msg(make_obj_id(rng_), 10);
    m.truncate = OBJ_MSG_SIZE - 1;
    EXPECT_EQ(call(m).code(), uint32_t{QOX_ERR_PROTO});
    // Each op is tried on an otherwise valid creation with a fresh id, leaving the op as the only
    // reason for the refusal.
    for (uint32_t op : {0u, 4u, 5u, 9u}) {
        ObjMsg o = create_msg(make_obj_id(rng_), 10);
        o.op = op;
        EXPECT_EQ(call(o).code(), uint32_t{QOX_ERR_INVAL}) << op;
    }
}

// Runs a table of creations that differ in one respect each, then repeats a creation with the same
// and with another owner, and last builds up a valid tracked reference step by step.
TEST_F(OsOps, CreateChecksAndRepeats) {
    struct Case {
        const char* what;
        uint32_t flags;
        uint64_t size;
        size_t inline_len;
        uint64_t data_off;
        uint64_t owner;
        uint64_t attrs;
        uint32_t want;
    };
    // The flags of a row are added to the OBJ_FL_ADD_REF of create_msg(). A want of 0 means the
    // creation must succeed, and the loop then also checks the returned inode; any other value is
    // the expected error.
    const Case cases[] = {
        {"inline 4032", OBJ_FL_DATA, 4032, 4032, 0, kOwner, 0, 0},
        {"inline 1", OBJ_FL_DATA, 1, 1, 0, kOwner, 0, 0},
        {"inline 4033", OBJ_FL_DATA, 4033, 4033, 0, kOwner, 0, QOX_ERR_INVAL},
        {"inline length differs from size", OBJ_FL_DATA, 100, 99, 0, kOwner, 0, QOX_ERR_INVAL},
        {"inline at an offset", OBJ_FL_DATA, 100, 100, 5, kOwner, 0, QOX_ERR_INVAL},
        {"inline and delayed commit", OBJ_FL_DATA | OBJ_FL_ASYNC, 100, 100, 0, kOwner, 0, QOX_ERR_INVAL},
        {"owner 0", 0, 10, 0, 0, 0, 0, QOX_ERR_INVAL},
        {"attribute 0x80", 0, 10, 0, 0, kOwner, 0x80, QOX_ERR_INVAL},
        {"flag of another op", OBJ_FL_READ, 10, 0, 0, kOwner, 0, QOX_ERR_INVAL},
        {"tracked reference without a reference", OBJ_FL_GC_REF, 10, 0, 0, kOwner, 0, QOX_ERR_INVAL},
        {"delayed commit", OBJ_FL_ASYNC, 300000, 0, 0, kOwner, 0x7, 0},
        {"size 0", 0, 0, 0, 0, kOwner, 0, 0},
        {"size with too many chunks", 0, ~uint64_t(0), 0, 0, kOwner, 0, QOX_ERR_INVAL},
    };
    for (const Case& c : cases) {
        ObjMsg m = create_msg(make_obj_id(rng_), c.size);
        m.flags |= c.flags;
        m.data = pattern(c.inline_len, 1);
        m.data_off = c.data_off;
        m.owner(c.owner).attrs(c.attrs);
        ObjReply r = call(m);
        EXPECT_EQ(r.code(), c.want) << c.what;
        if (c.want) continue;
        EXPECT_EQ(r.size(), c.size) << c.what;
        EXPECT_EQ(r.nrefs(), 1u) << c.what;
        EXPECT_EQ(r.u64(OBJ_OFF_DATA_SN), 0u);
        EXPECT_EQ(r.u64(OBJ_OFF_SYNCED_SN), 0u);
        // The object's own sequence number must already be covered by the committed one. This is
        // checked for the delayed commit row as well.
        EXPECT_GE(r.u64(OBJ_OFF_COMMITTED_SN), r.u64(OBJ_OFF_OBJ_SN)) << c.what << ": replied before durable";
        if (c.size == 0) {
            // An empty object has no chunk size, and all 16 slots hold the all-ones value instead
            // of a chunk.
            EXPECT_EQ(r.chunk_bits(), 0);
            for (int s = 0; s < 16; s++) EXPECT_EQ(r.slot(s), ~uint64_t(0));
        }
        if (c.inline_len) {
            ObjReply rd = read(m.id, 0, static_cast<uint32_t>(c.inline_len));
            ASSERT_EQ(rd.code(), 0u) << c.what;
            EXPECT_EQ(rd.data(), m.data) << c.what;
        }
    }
    // The same owner again: the stored inode, no change; another owner: 70.
    ObjId id = make_obj_id(rng_);
    ObjMsg m = create_msg(id, 5000);
    m.meta = pattern(33, 2);
    ObjReply first = call(m);
    ASSERT_EQ(first.code(), 0u);
    // The repeat carries another size and no metadata, yet it succeeds and returns the stored
    // inode byte for byte: size 5000 and not 9999. Only the owner decides between a repeat and a
    // conflict.
    ObjMsg again = create_msg(id, 9999);
    ObjReply second = call(again);
    ASSERT_EQ(second.code(), 0u);
    EXPECT_EQ(second.size(), 5000u);
    EXPECT_EQ(memcmp(first.inode(), second.inode(), INODE_SIZE), 0);
    again.owner(kOwner + 1);
    EXPECT_EQ(call(again).code(), uint32_t{QOX_ERR_EXISTS});
    // Names and GC ids of tracked references.
    ObjMsg g = create_msg(make_obj_id(rng_), 10);
    // Each of the next steps mends one thing: the GC id goes from zero to a filler, then to the
    // one made from the location, and finally the name is put back, at which point the creation is
    // accepted.
    g.flags |= OBJ_FL_GC_REF;
    g.name = "/b/bucket/key";
    EXPECT_EQ(call(g).code(), uint32_t{QOX_ERR_INVAL}) << "zero GC id";
    g.gc_id.fill(0x5a);
    EXPECT_EQ(call(g).code(), uint32_t{QOX_ERR_INVAL}) << "GC id not made from the location";
    g.with_gc_id = true;
    g.name.clear();
    EXPECT_EQ(call(g).code(), uint32_t{QOX_ERR_INVAL}) << "no name";
    g.name = "/b/bucket/key";
    EXPECT_EQ(call(g).code(), 0u);
}

TEST_F(OsOps, LookupRangesMetadataAndReplyLimit) {
    ObjId id = make_obj_id(rng_);
    const uint64_t size = 300000;   // 256 KiB chunks
    ObjMsg m = create_msg(id, size);
    m.meta = pattern(4032, 3);
    ASSERT_EQ(call(m).code(), 0u);
    auto data = pattern(size, 4);
    // Three writes of 100000 bytes; the last one crosses from the first chunk into the second,
    // since a 256 KiB chunk holds 262144 - 64 = 262080 bytes of data.
    for (uint64_t off = 0; off < size; off += 100000) {
        std::vector<uint8_t> part(data.begin() + off, data.begin() + std::min<uint64_t>(size, off + 100000));
        ASSERT_EQ(write(id, off, part).code(), 0u);
    }
    // This range also spans both chunks: 12080 bytes come from the first and 37920 from the
    // second, and the metadata travels in the same reply.
    ObjReply r = read(id, 250000, 50000, OBJ_FL_GET_META);
    ASSERT_EQ(r.code(), 0u);
    EXPECT_EQ(r.meta(), m.meta);
    EXPECT_EQ(r.data(), std::vector<uint8_t>(data.begin() + 250000, data.end()));
    EXPECT_EQ(qox_get_le16(r.b() + OBJ_OFF_NAME), 0u);
    EXPECT_EQ(read(id, 0, 0).code(), uint32_t{QOX_ERR_INVAL});
    // Ends one byte past the object. Such a read is refused as a whole and not shortened; the next
    // one ends exactly at the last byte.
    EXPECT_EQ(read(id, size - 10, 11).code(), uint32_t{QOX_ERR_INVAL});
    EXPECT_EQ(read(id, size - 10, 10).code(), 0u);
    // Metadata and data beyond the largest message.
    const uint32_t fit = QOX_STOR_MAX_MSG - OBJ_MSG_SIZE - 4032;
    // The fixed part, 4032 bytes of metadata and this much data fill the largest message to the
    // last byte. The object has to be larger than fit + 1 bytes, or the next refusal would come
    // from the range check instead.
    EXPECT_EQ(read(id, 0, fit, OBJ_FL_GET_META).code(), 0u);
    EXPECT_EQ(read(id, 0, fit + 1, OBJ_FL_GET_META).code(), uint32_t{QOX_ERR_INVAL});
    // A lookup without data answers with the request: inode, no descriptors.
    ObjMsg right;
    // Reference 7 is the one create_msg() added. With OBJ_FL_CHECK_REF a lookup succeeds only if
    // the object holds the given reference; a wrong one gives the same error as a missing object.
    right.id = id;
    right.ref = 7;
    right.op = OBJ_OP_LOOKUP;
    right.flags = OBJ_FL_CHECK_REF;
    ObjReply l = call(right);
    ASSERT_EQ(l.code(), 0u);
    EXPECT_EQ(l.size(), size);
    // Chunk bits are the power of two of the chunk size: 2^18 is 256 KiB.
    EXPECT_EQ(l.chunk_bits(), 18);
    EXPECT_EQ(l.r->bytes.size(), OBJ_MSG_SIZE);
    ObjMsg wrong;
    wrong.id = id;
    wrong.ref = 99;
    wrong.op = OBJ_OP_LOOKUP;
    wrong.flags = OBJ_FL_CHECK_REF;
    EXPECT_EQ(call(wrong).code(), uint32_t{QOX_ERR_NOT_FOUND});
    EXPECT_EQ(lookup(make_obj_id(rng_)).code(), uint32_t{QOX_ERR_NOT_FOUND});
}

TEST_F(OsOps, WritesAcrossChunksHolesAndLazyExtents) {
    ObjId id = make_obj_id(rng_);
    const uint64_t d = (1u << 18) - 64;           // data per 256 KiB chunk
    const uint64_t size = 40 * d;                 // three extents
    ASSERT_EQ(create(id, size).code(), 0u);
    // A write across the boundary of chunks 20 and 21 (extent 1): the
    // extent is made on the way; a range over three chunks is refused.
    auto a = pattern(120000, 5);
    // The 120000 bytes split evenly, 60000 at the end of chunk 20 and 60000 at the start of chunk
    // 21.
    ObjReply w = write(id, 21 * d - 60000, a);
    ASSERT_EQ(w.code(), 0u);
    // A non-zero data sequence number shows that the write went to the pool file; compare the 4
    // KiB case at the end, where it stays 0.
    EXPECT_GT(w.u64(OBJ_OFF_DATA_SN), 0u);
    EXPECT_EQ(read(id, 21 * d - 60000, 120000).data(), a);
    // Never written: zeros, in the inode's preallocated chunks and in holes.
    EXPECT_EQ(read(id, 5 * d, 1000).data(), std::vector<uint8_t>(1000, 0));
    EXPECT_EQ(read(id, 35 * d, 1000).data(), std::vector<uint8_t>(1000, 0));
    // Exactly at a chunk end is one chunk; one byte more is two.
    EXPECT_EQ(write(id, d - 100, pattern(100, 6)).code(), 0u);
    EXPECT_EQ(write(id, d - 100, pattern(101, 6)).code(), 0u);
    // Updates: offset and length inside the size and the message.
    EXPECT_EQ(write(id, size - 10, pattern(11, 7)).code(), uint32_t{QOX_ERR_INVAL});
    // 4 KiB chunks go through the block cache.
    ObjId small = make_obj_id(rng_);
    ASSERT_EQ(create(small, 20000).code(), 0u);
    // The parts of 8000 and 12000 bytes land in the same 32 KiB chunk, so reading all 20000 back
    // shows that the second write kept the bytes of the first.
    auto s = pattern(20000, 8);
    ASSERT_EQ(write(small, 0, std::vector<uint8_t>(s.begin(), s.begin() + 8000)).code(), 0u);
    ASSERT_EQ(write(small, 8000, std::vector<uint8_t>(s.begin() + 8000, s.end())).code(), 0u);
    // 20000 bytes + header need 32 KiB chunks, not 4 KiB.
    EXPECT_EQ(read(small, 0, 20000).data(), s);
    ObjId tiny = make_obj_id(rng_);
    ObjMsg tm = create_msg(tiny, 100000);
    // Replaces the 100000 given to create_msg(). With the 64-byte chunk header the object comes to
    // 3064 bytes, which fits a 4 KiB chunk.
    tm.size(3000);
    ASSERT_EQ(call(tm).code(), 0u);
    auto t = pattern(3000, 9);
    ObjReply tw = write(tiny, 0, t);
    ASSERT_EQ(tw.code(), 0u);
    EXPECT_EQ(tw.u64(OBJ_OFF_DATA_SN), 0u) << "4 KiB chunks never touch the pool file";
    EXPECT_EQ(read(tiny, 0, 3000).data(), t);
}

TEST_F(OsOps, ReferencesOwnerAttributesAndDurableUpdates) {
    ObjId id = make_obj_id(rng_);
    ASSERT_EQ(create(id, 1000, 1).code(), 0u);
    // References: a repeated addition changes nothing; the 17th is refused.
    for (uint64_t ref = 2; ref <= 16; ref++) ASSERT_EQ(call(update_msg(id, OBJ_FL_ADD_REF, ref)).code(), 0u) << ref;
    // Sent while all 16 places are taken: reference 5 is already there and needs no new place, so
    // this succeeds where a new reference 17 is refused.
    ObjReply again = call(update_msg(id, OBJ_FL_ADD_REF, 5));
    ASSERT_EQ(again.code(), 0u);
    EXPECT_EQ(again.nrefs(), 16u);
    EXPECT_EQ(call(update_msg(id, OBJ_FL_ADD_REF, 17)).code(), uint32_t{QOX_ERR_NO_RESOURCES});
    EXPECT_EQ(unref(id, 99).code(), uint32_t{QOX_ERR_NOT_FOUND});
    ObjReply u = unref(id, 5);
    ASSERT_EQ(u.code(), 0u);
    EXPECT_EQ(u.nrefs(), 15u);
    // The references behind the removed one move down and keep their order: index 4 held 5 and now
    // holds 6.
    EXPECT_EQ(u.ref(3), 4u);
    EXPECT_EQ(u.ref(4), 6u);

    // Owner changes.
    ObjMsg o = update_msg(id, OBJ_FL_OWNER);
    // An owner change is a compare and swap: it takes effect only if exp_owner is the current
    // owner. Sending the same change again succeeds although exp_owner is by then out of date,
    // because the object already has the new owner, so a client may resend after a lost reply.
    o.owner(kOwner + 1);
    o.exp_owner = kOwner + 7;
    EXPECT_EQ(call(o).code(), uint32_t{QOX_ERR_EPOCH_MISMATCH});
    o.exp_owner = kOwner;
    ObjReply oc = call(o);
    ASSERT_EQ(oc.code(), 0u);
    EXPECT_EQ(oc.owner(), kOwner + 1);
    EXPECT_EQ(call(o).code(), 0u) << "a repeated owner change";
    o.exp_owner = kOwner + 1;
    EXPECT_EQ(call(o).code(), uint32_t{QOX_ERR_INVAL}) << "expected owner equals the new one";

    // Attributes: bits 0 to 7 only at creation.
    ObjMsg a = update_msg(id, OBJ_FL_ATTRS);
    a.attr_mask = 0x1;
    EXPECT_EQ(call(a).code(), uint32_t{QOX_ERR_INVAL});
    // Only bits inside the mask are taken over: 0x3300 & 0xf00 = 0x300, and the bits of 0x3000 are
    // dropped without an error.
    a.attr_mask = 0xf00;
    a.attrs(0x3300);
    ObjReply ac = call(a);
    ASSERT_EQ(ac.code(), 0u);
    EXPECT_EQ(qox_get_le64(ac.inode() + INO_OFF_ATTRS), 0x300u);

    // Durable updates: a writer epoch is needed without data, and must be current.
    ObjMsg dur = update_msg(id, OBJ_FL_DURABLE);
    EXPECT_EQ(call(dur).code(), uint32_t{QOX_ERR_INVAL});
    // The current epoch is learned from a lookup reply. One above it is refused just as a wrong
    // version, while leaving it out altogether is an invalid request.
    const uint64_t epoch = lookup(id).epoch();
    dur.writer_epoch = epoch + 1;
    EXPECT_EQ(call(dur).code(), uint32_t{QOX_ERR_VERSION_MISMATCH});
    dur.writer_epoch = epoch;
    dur.obj_sn = ~uint64_t(0);      // never handed out: taken as the newest
    ObjReply dr = call(dur);
    ASSERT_EQ(dr.code(), 0u);
    EXPECT_GE(dr.u64(OBJ_OFF_COMMITTED_SN), dr.u64(OBJ_OFF_OBJ_SN));

    // Every object is hot while the collector is young: 0x200000 is refused,
    // the hot probe succeeds.
    EXPECT_EQ(call(update_msg(id, OBJ_FL_NOT_HOT | OBJ_FL_SET_META)).code(), uint32_t{QOX_ERR_TRY_LATER});
    ObjMsg hp;
    hp.id = id;
    hp.op = OBJ_OP_HOT_PROBE;
    EXPECT_EQ(call(hp).code(), 0u);
    hp.flags = 0x1;
    EXPECT_EQ(call(hp).code(), uint32_t{QOX_ERR_INVAL});

    // Removing every reference removes the object.
    for (uint64_t ref = 1; ref <= 16; ref++)
        if (ref != 5) {
            ASSERT_EQ(unref(id, ref).code(), 0u) << ref;
        }
    EXPECT_EQ(lookup(id).code(), uint32_t{QOX_ERR_NOT_FOUND});
    ObjMsg cl;
    cl.id = id;
    cl.op = OBJ_OP_CLEANUP;
    EXPECT_EQ(call(cl).code(), uint32_t{QOX_ERR_NOT_FOUND});
    // The object is gone by now, yet the answer is QOX_ERR_INVAL, so flags are checked before the
    // object is looked up.
    cl.flags = 1;
    EXPECT_EQ(call(cl).code(), uint32_t{QOX_ERR_INVAL});
}

// Size 0 at creation is final: the object can neither grow nor be written, and only a size update
// that leaves it at 0 is accepted.
TEST_F(OsOps, EmptyObjectsNeverTakeData) {
    ObjId id = make_obj_id(rng_);
    ASSERT_EQ(create(id, 0).code(), 0u);
    ObjMsg grow = update_msg(id, OBJ_FL_SIZE);
    grow.size(4096);
    EXPECT_EQ(call(grow).code(), uint32_t{QOX_ERR_INVAL});
    EXPECT_EQ(write(id, 0, pattern(10, 1)).code(), uint32_t{QOX_ERR_INVAL});
    ObjMsg same = update_msg(id, OBJ_FL_SIZE);
    same.size(0);
    EXPECT_EQ(call(same).code(), 0u);
    // Sizes whose chunk count leaves the chunk index range.
    ObjId big = make_obj_id(rng_);
    ASSERT_EQ(create(big, 10).code(), 0u);
    ObjMsg huge = update_msg(big, OBJ_FL_SIZE);
    // With 4032 bytes of data in a 4 KiB chunk, 2^50 bytes would take about 2.8 * 10^11 chunks.
    huge.size(uint64_t(1) << 50);
    EXPECT_EQ(call(huge).code(), uint32_t{QOX_ERR_INVAL});
}

TEST_F(OsOps, CountersReturnToBaselineAfterDeletionAlsoAfterRestart) {
    // Taken before the first object, so that everything the test allocates has to be given back to
    // reach it again. Counters 32 and 33 are compared both in the running server and after a
    // restart.
    auto base = counters();
    std::vector<ObjId> ids;
    const uint64_t sizes[] = {0, 10, 4032, 50000, 300000, 5000000};
    for (uint64_t s : sizes) {
        ids.push_back(make_obj_id(rng_));
        ObjMsg m = create_msg(ids.back(), s);
        m.meta = pattern(100, s);
        ASSERT_EQ(call(m).code(), 0u) << s;
    }
    // Lazily made extents, and a shrink that leaves extents behind.
    ASSERT_EQ(write(ids[5], 4900000, pattern(90000, 1)).code(), 0u);
    ObjMsg shrink = update_msg(ids[5], OBJ_FL_SIZE);
    shrink.size(1000);
    ASSERT_EQ(call(shrink).code(), 0u);
    auto mid = counters();
    // Only growth is checked, so the test does not depend on how many blocks each object takes.
    EXPECT_GT(mid[32], base[32]);
    ASSERT_EQ(os_.stop(), 0);
    os_.start();
    // The count found on opening the storage must equal the one kept while running.
    EXPECT_EQ(counters()[32], mid[32]);
    // This includes ids[5], now only 1000 bytes long but with extents from its larger days.
    // Deletion must free those too, or the block count stays above the baseline.
    for (auto& id : ids) ASSERT_EQ(unref(id).code(), 0u);
    auto after = counters();
    EXPECT_EQ(after[32], base[32]);
    EXPECT_EQ(after[33], base[33]);
    ASSERT_EQ(os_.stop(), 0);
    os_.start();
    after = counters();
    EXPECT_EQ(after[32], base[32]);
    EXPECT_EQ(after[33], base[33]);
}

// Builds a payload of 64 fixed bytes, with the hour at 48 and the number of ids at 60, followed by
// 8 bytes for each id. A non-zero cut shortens it after the count is written, so count and length
// can disagree: two ids cut to 72 bytes announce 2 but hold 1.
std::vector<uint8_t> stat_req(uint64_t hour, const std::vector<uint64_t>& ids, size_t cut = 0) {
    std::vector<uint8_t> p(64 + 8 * ids.size());
    qox_put_le64(p.data() + 48, hour);
    qox_put_le32(p.data() + 60, static_cast<uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); i++) qox_put_le64(p.data() + 64 + 8 * i, ids[i]);
    if (cut) p.resize(cut);
    return p;
}

TEST_F(OsOps, UsageStatisticsFollowObjectSizes) {
    const uint64_t hour = uint64_t(time(nullptr)) / 3600;
    ObjId a = make_obj_id(rng_), b = make_obj_id(rng_);
    ObjMsg ma = create_msg(a, 10);
    // One object can count towards several statistics ids: a towards 0x51 and 0x52, b towards
    // 0x53. Both ids of a follow its size.
    ma.stat(0, 0x51).stat(2, 0x52);
    ASSERT_EQ(call(ma).code(), 0u);
    ObjMsg mb = create_msg(b, 0);
    mb.stat(1, 0x53);
    ASSERT_EQ(call(mb).code(), 0u);
    ObjMsg grow = update_msg(a, OBJ_FL_SIZE);
    grow.size(30);
    ASSERT_EQ(call(grow).code(), 0u);
    grow.size(5);
    ASSERT_EQ(call(grow).code(), 0u);

    auto r = raw(QOX_STOR_STAT_REQ, stat_req(hour, {0x51, 0x99, 0x53}));
    ASSERT_EQ(r->status, 0u);
    const uint8_t* p = r->bytes.data();
    // The unknown id 0x99 is left out without an error. Each id found takes 8 bytes for the id and
    // 32 for its record; the ids start at 144 and the records after them, at 144 + 2 * 8 = 160,
    // which is also the offset given at 136.
    ASSERT_EQ(r->bytes.size(), 144u + 40 * 2);
    EXPECT_EQ(qox_get_le32(p + 140), 2u);
    EXPECT_EQ(qox_get_le32(p + 136), 144u + 16);
    EXPECT_EQ(qox_get_le64(p + 144), 0x53u) << "reverse order of the request";
    EXPECT_EQ(qox_get_le64(p + 152), 0x51u);
    const uint8_t* r53 = p + 160;
    const uint8_t* r51 = p + 192;
    EXPECT_EQ(qox_get_le64(r53 + 8), 0u) << "an object of size 0 makes its record";
    EXPECT_EQ(qox_get_le64(r51 + 0), hour);
    // The size went 10, 30, 5. Offset 8 holds the current size, 16 the highest of the hour, and 24
    // the sum of the hourly highest sizes, so far only this hour's 30.
    EXPECT_EQ(qox_get_le64(r51 + 8), 5u);
    EXPECT_EQ(qox_get_le64(r51 + 16), 30u);
    EXPECT_EQ(qox_get_le64(r51 + 24), 30u);
    // Brought forward two hours: two more hours at the current size.
    auto f = raw(QOX_STOR_STAT_REQ, stat_req(hour + 2, {0x51}));
    ASSERT_EQ(f->status, 0u);
    // With a single id the record starts at 144 + 8 = 152. The sum becomes 30 + 5 + 5 = 40, and
    // the highest size starts over at the current 5, while the hour at offset 0 does not move.
    const uint8_t* fr = f->bytes.data() + 152;
    EXPECT_EQ(qox_get_le64(fr + 0), hour);
    EXPECT_EQ(qox_get_le64(fr + 16), 5u);
    EXPECT_EQ(qox_get_le64(fr + 24), 40u);
    // Only unknown ids: an empty answer.
    auto e = raw(QOX_STOR_STAT_REQ, stat_req(hour, {1, 2}));
    ASSERT_EQ(e->status, 0u);
    EXPECT_EQ(e->bytes.size(), 144u);
    // Limits.
    EXPECT_EQ(raw(QOX_STOR_STAT_REQ, stat_req(hour, std::vector<uint64_t>(3375, 7)))->status, 0u);
    // The limit of 3375 applies to the ids asked for, whether or not they are known or repeated.
    EXPECT_EQ(raw(QOX_STOR_STAT_REQ, stat_req(hour, std::vector<uint64_t>(3376, 7)))->code(), uint32_t{QOX_ERR_INVAL});
    EXPECT_EQ(raw(QOX_STOR_STAT_REQ, stat_req(hour, {}, 63))->code(), uint32_t{QOX_ERR_PROTO});
    EXPECT_EQ(raw(QOX_STOR_STAT_REQ, stat_req(hour, {1, 2}, 64 + 8))->code(), uint32_t{QOX_ERR_PROTO});
    // Removal takes the size off again.
    ASSERT_EQ(unref(a).code(), 0u);
    // Asks for the second id of the removed object: its record remains, with a current size of 0.
    auto g = raw(QOX_STOR_STAT_REQ, stat_req(hour, {0x52}));
    ASSERT_EQ(g->status, 0u);
    EXPECT_EQ(qox_get_le64(g->bytes.data() + 152 + 8), 0u);
}

// Sets up exactly what the completion line counts: two inodes, one extent made by the write near
// the end of the large object, and one statistics id.
TEST_F(OsOps, DumpOnSignalWhileServing) {
    ObjId id = make_obj_id(rng_);
    ObjMsg m = create_msg(id, 5000000);
    m.stat(0, 0x77);
    ASSERT_EQ(call(m).code(), 0u);
    ASSERT_EQ(write(id, 4900000, pattern(30000, 2)).code(), 0u);
    // Clearing the flags drops OBJ_FL_ADD_REF, which gives an inode without references, for the
    // empty reference line checked below.
    ObjMsg n = create_msg(make_obj_id(rng_), 0, 0);
    n.flags = 0;
    ASSERT_EQ(call(n).code(), 0u);
    os_.daemon().signal(SIGUSR2);
    os_.daemon().signal(SIGUSR2);
    EXPECT_EQ(lookup(id).code(), 0u);
    // The log is only searched after the completion line has appeared, because the dump may still
    // be running when the lookup is answered.
    ASSERT_TRUE(os_.daemon().wait_log("DUMP completed: 2 inodes, 1 extents, 1 stat entries")) << os_.daemon().log();
    std::string log = os_.daemon().log();
    EXPECT_NE(log.find("DUMP objects"), std::string::npos);
    EXPECT_NE(log.find("\treferences: #7\n"), std::string::npos);
    EXPECT_NE(log.find("\treferences:\n"), std::string::npos) << "an inode without references";
    EXPECT_NE(log.find("STAT #77"), std::string::npos);
    EXPECT_NE(log.find("DUMP stat, current hour"), std::string::npos);
}

TEST(OsStartup, CreateMarkerAndOpen) {
    Sysroot sys;
    OsServer os(sys);
    std::string dir = sys.service_dir(os.id());
    // A marker where no storage exists creates it, stops and is removed.
    sys.write(dir + "/control/.init", "");
    Daemon& c = sys.start("os/quarnos", os.args());
    ASSERT_EQ(c.wait_exit(), 0) << c.log();
    struct stat st;
    EXPECT_NE(stat((dir + "/control/.init").c_str(), &st), 0);
    EXPECT_EQ(stat((dir + "/os.data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Daemon& d = os.start();
    Client client(sys.cluster_id());
    std::mt19937_64 rng(3);
    ObjMsg m;
    m.id = make_obj_id(rng);
    m.op = OBJ_OP_CREATE;
    m.flags = OBJ_FL_DATA;
    m.data = pattern(100, 1);
    m.size(100).owner(1);
    ASSERT_EQ(client.call(os.port(), Client::request(QOX_STOR_OBJ_REQ, os.id(), m.payload()))->status, 0u);
    // The ping reply carries the storage epoch, kept here to compare with the one after the next
    // open.
    const uint64_t epoch1 = ObjReply{client.call(os.port(), Client::request(QOX_STOR_PING_REQ, os.id()))}.epoch();
    ASSERT_EQ(d.stop(), 0);
    // A leftover marker beside a storage opens it, never wipes it.
    sys.write(dir + "/control/.init", "");
    Daemon& e = os.start();
    EXPECT_NE(e.log().find("beside an existing storage"), std::string::npos);
    EXPECT_NE(stat((dir + "/control/.init").c_str(), &st), 0);
    ObjMsg l;
    l.id = m.id;
    l.op = OBJ_OP_LOOKUP;
    l.flags = OBJ_FL_READ;
    l.read_len = 100;
    client.reset(os.port());
    ObjReply r{client.call(os.port(), Client::request(QOX_STOR_OBJ_REQ, os.id(), l.payload()))};
    ASSERT_EQ(r.code(), 0u);
    // Getting the old data back shows that the storage beside the marker was opened and not
    // created anew.
    EXPECT_EQ(r.data(), m.data);
    EXPECT_GT(r.epoch(), epoch1) << "every open raises the storage epoch";
    ASSERT_EQ(e.stop(), 0);
    // A client without the cluster's digest module is refused.
    Daemon& f = os.start();
    Client simple(sys.cluster_id(), "simple");
    EXPECT_NE(simple.call(os.port(), Client::request(QOX_STOR_PING_REQ, os.id()))->status, 0u);
    ASSERT_EQ(f.stop(), 0);
}

}  // namespace

namespace {

TEST(OsStartup, ConfigurationFromTheAgentAndRegistrationCounters) {
    Sysroot sys;
    OsServer os(sys);
    os.create();
    StartOptions so;
    // Shortens the server's periods tenfold, so the waits below do not have to sit through full
    // ones.
    so.env = {"QUARN_TIME_DIVISOR=10"};
    Daemon& d = os.start(so, false);
    Client c(sys.cluster_id());
    // No configuration yet: everything is answered 40, which clients retry.
    EXPECT_EQ(c.call(os.port(), Client::request(QOX_STOR_PING_REQ, os.id()))->code(), uint32_t{QOX_ERR_TRY_LATER});
    // The server was started without an agent and learns of its service only from this one, so the
    // ping turns from QOX_ERR_TRY_LATER to success without a restart.
    StandInAgent agent(sys);
    agent.add_service(os.id(), 0, 0xffffffffull);
    EXPECT_TRUE(eventually([&] { return c.call(os.port(), Client::request(QOX_STOR_PING_REQ, os.id()))->status == 0; }))
        << d.log();
    // The registration carries the listen address and the counters.
    std::vector<AgentRegistration> regs;
    // Early registrations may come without counters, so this waits until the latest one has some.
    // The list is copied into regs, which keeps r valid below.
    ASSERT_TRUE(eventually([&] {
        regs = agent.registrations_of(os.id());
        return !regs.empty() && !regs.back().perf.empty();
    }));
    const AgentRegistration& r = regs.back();
    EXPECT_EQ(qox_netaddr_port(&r.addr), os.port());
    uint64_t len = 0;
    ASSERT_EQ(qox_stor_perf_head_decode(r.perf.data(), static_cast<uint32_t>(r.perf.size()), &len), 0u);
    // The counters follow the head. All pulls share pos and rem, so their order is part of what is
    // checked.
    const uint8_t* pos = r.perf.data() + QOX_STOR_PERF_HEAD_SIZE;
    size_t rem = len;
    ASSERT_NE(qox_perfcounter_pull(&pos, &rem, QOX_PERF_U64), nullptr);      // UPTIME
    ASSERT_NE(qox_perfcounter_pull(&pos, &rem, QOX_PERF_RATE), nullptr);     // LOAD
    const uint8_t* ver = qox_perfcounter_pull(&pos, &rem, QOX_PERF_STR);     // BLDVER
    ASSERT_NE(ver, nullptr);
    // The text starts at offset 10 and its 16-bit length is at 8, so the string is built from the
    // length and not up to a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ver + 10), qox_get_le16(ver + 8)), "6.0.10-19");
    d.stop();
}

}  // namespace
