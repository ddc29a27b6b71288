// Garbage collection at the object server: tracked references make GC
// entries in the object's transaction, the drop message takes them out of
// collection, verify sees them, and the collector asks a real name server
// about an object no name came to reference and removes it.
#include "os_test_util.h"

namespace {

using namespace os_test;

constexpr uint64_t kOwner = 0xc0ffee;
constexpr uint64_t kNs = 0x0800000000000031ull;

ObjMsg tracked_create(const ObjId& id, uint64_t ref, const std::string& name) {
    ObjMsg m;
    m.id = id;
    m.ref = ref;
    m.op = OBJ_OP_CREATE;
    m.flags = OBJ_FL_ADD_REF | OBJ_FL_GC_REF;
    m.name = name;
    m.prefix_len = static_cast<uint16_t>(name.rfind('/') + 1);
    m.with_gc_id = true;
    m.size(100).owner(kOwner);
    m.data = pattern(100, ref);
    m.flags |= OBJ_FL_DATA;
    return m;
}

std::array<uint8_t, 16> gc_id_of(const ObjMsg& m) {
    auto p = m.payload();
    std::array<uint8_t, 16> id;
    memcpy(id.data(), p.data() + OBJ_OFF_GC_ID - QOX_STOR_HDR_SIZE, 16);
    return id;
}

std::vector<uint8_t> drop_msg(const std::vector<std::array<uint8_t, 16>>& ids) {
    std::vector<uint8_t> p(8 + 16 * ids.size());
    qox_put_le32(p.data() + 4, static_cast<uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); i++) memcpy(p.data() + 8 + 16 * i, ids[i].data(), 16);
    return p;
}

TEST(OsGc, TrackedReferencesVerifyAndDrop) {
    Sysroot sys;
    OsServer os(sys);
    os.create();
    os.start();
    Client c(sys.cluster_id());
    std::mt19937_64 rng(51);
    auto call = [&](const ObjMsg& m) {
        return ObjReply{c.call(os.port(), Client::request(QOX_STOR_OBJ_REQ, os.id(), m.payload()))};
    };
    ObjId id = make_obj_id(rng);
    ObjMsg cr = tracked_create(id, 11, "/b/bucket/key");
    ASSERT_EQ(call(cr).code(), 0u);
    auto gid = gc_id_of(cr);
    // The entry exists: a verify of that reference succeeds; of another, 8.
    ObjMsg v;
    v.id = id;
    v.ref = 11;
    v.op = OBJ_OP_VERIFY;
    v.with_gc_id = true;
    EXPECT_EQ(call(v).code(), 0u);
    ObjMsg v2 = v;
    v2.ref = 12;
    EXPECT_EQ(call(v2).code(), uint32_t{QOX_ERR_NOT_FOUND});
    v2.ref = 11;
    v2.with_gc_id = false;
    v2.gc_id = gid;
    v2.gc_id[0] ^= 1;
    EXPECT_EQ(call(v2).code(), uint32_t{QOX_ERR_INVAL}) << "a GC id not made from the location";
    // A second tracked reference of the same object, then the first one
    // added again: the repeated addition succeeds without a second entry.
    ObjMsg add;
    add.id = id;
    add.ref = 12;
    add.op = OBJ_OP_UPDATE;
    add.flags = OBJ_FL_ADD_REF | OBJ_FL_GC_REF;
    add.name = "/b/bucket/key2";
    add.with_gc_id = true;
    EXPECT_EQ(call(add).code(), 0u);
    EXPECT_EQ(call(add).code(), 0u);
    // Drops: malformed, unknown ids, then the real one.
    EXPECT_EQ(c.call(os.port(), Client::request(QOX_STOR_GC_DROP_REQ, os.id(), drop_msg({})))->code(),
              uint32_t{QOX_ERR_PROTO});
    std::array<uint8_t, 16> unknown{};
    unknown.fill(7);
    auto r = c.call(os.port(), Client::request(QOX_STOR_GC_DROP_REQ, os.id(), drop_msg({unknown, gid})));
    ASSERT_EQ(r->status, 0u);
    EXPECT_EQ(qox_stor_hdr_type(r->bytes.data()), uint32_t{QOX_STOR_GC_DROP_REQ | 1});
    EXPECT_EQ(call(v).code(), uint32_t{QOX_ERR_NOT_FOUND}) << "dropped from collection";
    // The reference removal of the collector takes the GC id with it.
    ObjMsg un;
    un.id = id;
    un.ref = 12;
    un.op = OBJ_OP_UPDATE;
    un.flags = OBJ_FL_DEL_REF | OBJ_FL_DROP_GC;
    un.with_gc_id = true;
    EXPECT_EQ(call(un).code(), 0u);
    ObjMsg v3 = v;
    v3.ref = 12;
    EXPECT_EQ(call(v3).code(), uint32_t{QOX_ERR_NOT_FOUND});
    // Dropped entries stay dropped across a restart.
    ASSERT_EQ(os.stop(), 0);
    os.start();
    c.reset(os.port());
    EXPECT_EQ(call(v).code(), uint32_t{QOX_ERR_NOT_FOUND});
}

// The collector of a quarnos whose periods run 20 times faster: an object
// created for a name that never came to exist is verified with the name
// server once its entry is old enough, and removed; one whose drop arrived
// stays.
TEST(OsGc, CollectorRemovesObjectsNoNameReferences) {
    Sysroot sys;
    OsServer os(sys);
    StartOptions so;
    so.env = {"QUARN_TIME_DIVISOR=20"};
    os.create(so);
    // Start the object server first (it owns the agent), then a name
    // server for the whole tag space.
    os.start(so);
    std::string ns_dir = sys.service_dir(kNs);
    const uint16_t ns_port = free_port();
    sys.write(ns_dir + "/control/listen_addr", "127.0.0.1:" + std::to_string(ns_port) + "\n");
    os.agent()->add_service(kNs, 0, 0xffffffffull);
    std::vector<std::string> ns_args{"-r", sys.cluster_root(), "-i", hex_id(kNs)};
    auto create_args = ns_args;
    create_args.push_back("-n");
    ASSERT_EQ(sys.start("ns/quarnns", create_args, so).wait_exit(), 0);
    Daemon& ns = sys.start("ns/quarnns", ns_args, so);
    ASSERT_TRUE(ns.wait_listening(ns_port)) << ns.log();

    Client c(sys.cluster_id());
    std::mt19937_64 rng(61);
    auto call = [&](const ObjMsg& m) {
        return ObjReply{c.call(os.port(), Client::request(QOX_STOR_OBJ_REQ, os.id(), m.payload()))};
    };
    ObjId orphan = make_obj_id(rng), kept = make_obj_id(rng);
    ASSERT_EQ(call(tracked_create(orphan, 21, "/b/gc/orphan")).code(), 0u);
    ObjMsg k = tracked_create(kept, 22, "/b/gc/kept");
    ASSERT_EQ(call(k).code(), 0u);
    ASSERT_EQ(c.call(os.port(), Client::request(QOX_STOR_GC_DROP_REQ, os.id(), drop_msg({gc_id_of(k)})))->status, 0u);
    ObjMsg l;
    l.op = OBJ_OP_LOOKUP;
    l.id = orphan;
    EXPECT_TRUE(eventually([&] { return call(l).code() == QOX_ERR_NOT_FOUND; }, std::chrono::seconds(60)))
        << os.daemon().log();
    l.id = kept;
    EXPECT_EQ(call(l).code(), 0u);
}

}  // namespace
