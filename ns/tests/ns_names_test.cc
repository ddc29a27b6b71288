// Name operations over RPC against a real quarnns: every operation and the
// flag edges that matter, malformed messages, and the monitor counters.
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ns_test_util.h"
#include "qox/perfcounter.h"

namespace {

using namespace nst;

// Each test runs against its own server. `call` sends a name operation built from fields, `raw`
// sends any type and payload for messages the builder would not produce, and neither checks the
// answer, so refusals can be tested with both.
class NsNames : public ::testing::Test {
protected:
    void SetUp() override {
        srv_.create();
        srv_.start(client_);
    }

    std::shared_ptr<Reply> call(const NameMsg& m) {
        return client_.call(srv_.port(), Client::request(QOX_STOR_NAME_REQ, srv_.id(), m.payload()));
    }
    // A `dest` of 0 stands for the server's own id, so this helper cannot address service 0.
    std::shared_ptr<Reply> raw(uint32_t type, const std::vector<uint8_t>& payload, uint64_t dest = 0) {
        return client_.call(srv_.port(), Client::request(type, dest ? dest : srv_.id(), payload));
    }
    // A create of `name` with `epoch` that must succeed; the reply's record image.
    std::vector<uint8_t> create(const std::string& name, uint64_t epoch, const std::string& data = "",
                                uint64_t ref = 0, uint8_t loc = 0) {
        // A reference other than 0 also sets the object flag, because the server refuses that flag
        // without a reference. A failed create is reported but still returns its reply, from which
        // `sn_of` reads 0 if it is too short for a record.
        NameMsg m;
        m.op = NS_OP_CREATE;
        m.name = name;
        m.epoch = epoch;
        m.data = data;
        m.ref = ref;
        m.loc_fill = loc;
        if (ref) m.rflags = NS_REC_F_OBJ;
        auto r = call(m);
        EXPECT_EQ(r->code(), 0u) << name;
        return r->bytes;
    }
    // The instance version of a record is a pair: `sn_of` reads the number given at creation,
    // `upd_of` the count of updates since. Both give 0 for a reply without a record, but an update
    // count of 0 is also what a new record has.
    static uint64_t sn_of(const std::vector<uint8_t>& r) {
        return r.size() >= NS_MSG_SIZE ? ns_rec_sn(r.data() + NS_MSG_OFF_REC) : 0;
    }
    static uint64_t upd_of(const std::vector<uint8_t>& r) {
        return r.size() >= NS_MSG_SIZE ? ns_rec_upd(r.data() + NS_MSG_OFF_REC) : 0;
    }

    // The order matters: the client, the agent and the server are each constructed from members
    // declared above them.
    Sysroot sys_;
    Client client_{sys_.cluster_id()};
    StandInAgent agent_{sys_};
    NsServer srv_{sys_, agent_};
};

std::vector<uint8_t> gc_id_of(uint64_t ref, uint8_t fill) {
    // The id under which the collector knows an object is the MD5 of its location: the reference
    // as 8 little-endian bytes, then 64 bytes of `fill`. MD5 gives 16 bytes, which is just the
    // size of `id`. The tests work it out here to compare it with the id the server returns.
    uint8_t loc[NS_LOC_SIZE];
    qox_put_le64(loc, ref);
    memset(loc + 8, fill, 64);
    std::vector<uint8_t> id(16);
    unsigned n = 0;
    EVP_Digest(loc, sizeof loc, id.data(), &n, EVP_md5(), nullptr);
    return id;
}

TEST_F(NsNames, CreateRepeatReplaceLookupAndUpdate) {
    // The directory gets its record first, because the creates below ask for the parent check.
    auto dir = create("d/", 11);
    EXPECT_NE(sn_of(dir), 0u);
    EXPECT_EQ(qox_get_le32(dir.data()), NS_MSG_SIZE);

    NameMsg c;
    c.op = NS_OP_CREATE;
    c.flags = NS_F_CHK_DIR;
    c.name = "d/a";
    c.epoch = 21;
    c.ref = 5;
    c.loc_fill = 0xa1;
    c.rflags = NS_REC_F_OBJ;
    c.data = "hello";
    auto first = call(c);
    ASSERT_EQ(first->code(), 0u);
    ASSERT_EQ(first->bytes.size(), size_t{NS_MSG_SIZE});
    // The reply hides the name and data descriptors.
    for (uint32_t off = NS_MSG_OFF_NAME_LEN; off < NS_MSG_OFF_REC; off++) EXPECT_EQ(first->bytes[off], 0) << off;
    EXPECT_EQ(qox_get_le64(first->bytes.data() + NS_MSG_OFF_DATA_OFF), 0u);

    // The same create again: the stored instance version, no new record.
    auto again = call(c);
    // A repeat with the same epoch and location counts as the same create, so a client that lost
    // the reply can send it again. The unchanged number and the update count of 0 show that
    // nothing was written.
    ASSERT_EQ(again->code(), 0u);
    EXPECT_EQ(sn_of(again->bytes), sn_of(first->bytes));
    EXPECT_EQ(upd_of(again->bytes), 0u);

    struct Case {
        const char* what;
        std::function<void(NameMsg&)> change;
        uint32_t code;
    };
    // The first two cases clash with the stored record and give QOX_ERR_EXISTS; the others are
    // refused for what the message itself says, such as a record image claiming 6 bytes of data
    // for the 5 of "hello". The guarded case clears the object flag too, so that the missing
    // reference is not refused on that flag's account.
    const Case refused[] = {
        {"same epoch, other location", [](NameMsg& m) { m.loc_fill = 0xa2; }, QOX_ERR_EXISTS},
        {"other epoch without replace", [](NameMsg& m) { m.epoch = 22; }, QOX_ERR_EXISTS},
        {"epoch 0", [](NameMsg& m) { m.epoch = 0; }, QOX_ERR_INVAL},
        {"image prefix differs", [](NameMsg& m) { m.rec_plen = 1; }, QOX_ERR_INVAL},
        {"object flag without reference", [](NameMsg& m) { m.ref = 0; }, QOX_ERR_INVAL},
        {"guarded without reference", [](NameMsg& m) { m.ref = 0; m.rflags = 0; m.flags |= NS_F_GUARDED; }, QOX_ERR_INVAL},
        {"image data length differs", [](NameMsg& m) { m.rec_dlen = 6; }, QOX_ERR_INVAL},
        {"data over 4096", [](NameMsg& m) { m.data.assign(4097, 'x'); }, QOX_ERR_INVAL},
    };
    for (const Case& k : refused) {
        NameMsg m = c;
        k.change(m);
        EXPECT_EQ(call(m)->code(), k.code) << k.what;
    }

    // Replacement with 0x10 hands the old object to the collector.
    NameMsg rep = c;
    // Epoch, location and data all change, so this is a real replacement and not a repeat. The
    // record gets a higher instance number, and the id returned is that of the old location (5,
    // 0xa1), not the new one.
    rep.flags |= NS_F_REPLACE;
    rep.epoch = 22;
    rep.ref = 6;
    rep.loc_fill = 0xa2;
    rep.data = "world!";
    auto replaced = call(rep);
    ASSERT_EQ(replaced->code(), 0u);
    EXPECT_GT(sn_of(replaced->bytes), sn_of(first->bytes));
    auto id = gc_id_of(5, 0xa1);
    EXPECT_EQ(0, memcmp(replaced->bytes.data() + NS_MSG_OFF_GC_ID, id.data(), 16));

    NameMsg l;
    l.op = NS_OP_LOOKUP;
    l.name = "d/a";
    l.flags = NS_F_GET_DATA;
    auto got = call(l);
    ASSERT_EQ(got->code(), 0u);
    // The data follows directly behind the fixed part of the message, so its offset equals
    // NS_MSG_SIZE and the reply grows by the 6 bytes of "world!".
    ASSERT_EQ(got->bytes.size(), NS_MSG_SIZE + 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got->bytes.data()) + NS_MSG_SIZE, 6), "world!");
    EXPECT_EQ(qox_get_le32(got->bytes.data() + NS_MSG_OFF_DATA_OFF), NS_MSG_SIZE);
    EXPECT_EQ(ns_rec_epoch(got->bytes.data() + NS_MSG_OFF_REC), 22u);

    // For a lookup, a wrong epoch, reference or prefix length means the record is not found. An
    // update with a wrong epoch gets its own code instead, as shown below.
    const Case lookups[] = {
        {"expected epoch differs", [](NameMsg& m) { m.exp_epoch = 21; }, QOX_ERR_NOT_FOUND},
        {"expected epoch matches", [](NameMsg& m) { m.exp_epoch = 22; }, 0},
        {"reference matches", [](NameMsg& m) { m.flags |= NS_F_MATCH_REF; m.ref = 6; }, 0},
        {"reference differs", [](NameMsg& m) { m.flags |= NS_F_MATCH_REF; m.ref = 7; }, QOX_ERR_NOT_FOUND},
        {"prefix length differs", [](NameMsg& m) { m.plen = 1; }, QOX_ERR_NOT_FOUND},
        {"absent", [](NameMsg& m) { m.name = "d/zz"; }, QOX_ERR_NOT_FOUND},
    };
    for (const Case& k : lookups) {
        NameMsg m = l;
        k.change(m);
        EXPECT_EQ(call(m)->code(), k.code) << k.what;
    }

    // Updates: a wrong expected epoch is 72 and the server goes on.
    NameMsg u;
    u.op = NS_OP_UPDATE;
    u.name = "d/a";
    u.exp_epoch = 21;
    EXPECT_EQ(call(u)->code(), uint32_t{QOX_ERR_EPOCH_MISMATCH});
    // The first call moves the epoch from 22 to 23. At the second the stored epoch no longer
    // equals the expected 22, yet it succeeds because the record already has the epoch asked for.
    u.exp_epoch = 22;
    u.epoch = 23;
    u.flags = NS_F_NEW_EPOCH;
    EXPECT_EQ(call(u)->code(), 0u);
    EXPECT_EQ(call(u)->code(), 0u) << "a repeated epoch change succeeds";
    // The cases start from the epoch change above. The two mask cases still expect epoch 22 while
    // 23 is stored, so their QOX_ERR_INVAL also shows that the mask is judged before the epoch.
    const Case updates[] = {
        {"mask with the object flag", [](NameMsg& m) { m.flags = NS_F_SET_ATTR; m.attr_mask = 0x1; }, QOX_ERR_INVAL},
        {"mask with the version flag", [](NameMsg& m) { m.flags = NS_F_SET_ATTR; m.attr_mask = 0x10; }, QOX_ERR_INVAL},
        {"new epoch equal to the old", [](NameMsg& m) { m.exp_epoch = 23; m.epoch = 23; }, QOX_ERR_INVAL},
        {"new epoch without expected", [](NameMsg& m) { m.exp_epoch = 0; }, QOX_ERR_INVAL},
        {"absent", [](NameMsg& m) { m.name = "d/zz"; m.flags = 0; }, QOX_ERR_NOT_FOUND},
    };
    for (const Case& k : updates) {
        NameMsg m = u;
        k.change(m);
        EXPECT_EQ(call(m)->code(), k.code) << k.what;
    }
    NameMsg attr;
    attr.op = NS_OP_UPDATE;
    attr.name = "d/a";
    attr.flags = NS_F_SET_ATTR | NS_F_SET_DATA;
    attr.attr_mask = 0x4;
    attr.rflags = 0x4 | 0x2;    // only the masked bit is taken
    attr.data = std::string(300, 'u');
    auto ua = call(attr);
    ASSERT_EQ(ua->code(), 0u);
    EXPECT_EQ(ns_rec_flags(ua->bytes.data() + NS_MSG_OFF_REC), NS_REC_F_OBJ | 0x4u);
    // Three updates succeeded since the replacement: the epoch change, its repeat and this one.
    // Refused updates do not count, and the instance number stays, as updates keep the same
    // instance.
    EXPECT_EQ(upd_of(ua->bytes), 3u);
    EXPECT_EQ(sn_of(ua->bytes), sn_of(replaced->bytes));
    got = call(l);
    ASSERT_EQ(got->bytes.size(), NS_MSG_SIZE + 300u);
    EXPECT_EQ(ns_rec_epoch(got->bytes.data() + NS_MSG_OFF_REC), 23u);

    // A record with 0x2 is never replaced; 4096 bytes of data fit.
    NameMsg keep;
    keep.op = NS_OP_CREATE;
    keep.name = "d/keep";
    keep.epoch = 1;
    keep.rflags = NS_REC_F_NO_REPLACE;
    keep.data.assign(4096, 'k');
    EXPECT_EQ(call(keep)->code(), 0u);
    // The epoch has to differ here: with epoch 1 again the create would be a repeat and succeed
    // without testing the flag.
    keep.epoch = 2;
    keep.flags = NS_F_REPLACE;
    EXPECT_EQ(call(keep)->code(), uint32_t{QOX_ERR_EXISTS});
}

TEST_F(NsNames, ParentChecksAndTheStampedCreate) {
    auto dir = create("d/", 11);
    create("d/a", 1);
    NameMsg l;
    l.op = NS_OP_LOOKUP;
    l.name = "d/a";
    // The exact check compares both halves of the directory's instance version. The right number
    // with an update count of 1 instead of 0 is already refused.
    l.flags = NS_F_CHK_DIR | NS_F_DIR_VER;
    l.dir_sn = sn_of(dir);
    EXPECT_EQ(call(l)->code(), 0u);
    l.dir_upd = 1;
    EXPECT_EQ(call(l)->code(), uint32_t{QOX_ERR_DIR_VERSION});

    // Without its record a directory counts when the first key after it lies
    // directly in it; the exact check then fails.
    create("f/x", 1);
    // No record "f/" exists, only "f/x" directly beneath it. That satisfies the plain check, but
    // the exact one has no record whose version it could compare.
    NameMsg f;
    f.op = NS_OP_LOOKUP;
    f.name = "f/x";
    f.flags = NS_F_CHK_DIR;
    EXPECT_EQ(call(f)->code(), 0u);
    f.flags |= NS_F_DIR_VER;
    EXPECT_EQ(call(f)->code(), uint32_t{QOX_ERR_NO_DIR});
    f.flags = NS_F_CHK_DIR;
    f.name = "zzz";
    EXPECT_EQ(call(f)->code(), uint32_t{QOX_ERR_NO_DIR}) << "prefix length 0";

    // A create into a missing directory: one reply, 75 with the storage
    // epoch and arrival time, which a stamped create sends back.
    NameMsg c;
    c.op = NS_OP_CREATE;
    c.flags = NS_F_CHK_DIR;
    c.name = "e/x";
    c.epoch = 5;
    auto r = call(c);
    ASSERT_EQ(r->code(), uint32_t{QOX_ERR_NO_DIR});
    const uint8_t* data;
    uint32_t n, value;
    ASSERT_EQ(qox_stor_err_reply_data(r->bytes.data(), r->bytes.size(), &data, &n, &value), 0);
    // The error reply carries two 8-byte little-endian values: first the storage epoch, then the
    // arrival time.
    ASSERT_EQ(n, 16u);
    EXPECT_EQ(value, 1024u);
    const uint64_t epoch = qox_get_le64(data), arrival = qox_get_le64(data + 8);
    EXPECT_EQ(epoch, 2u);
    NameMsg s = c;
    // The stamp takes the place of the parent check, so the last create below succeeds although
    // "e/" still has no record. Before that, the stamp and the storage epoch are made wrong one at
    // a time, so each is seen to be refused by itself.
    s.flags = NS_F_STAMPED;
    s.stor_epoch = epoch;
    s.stamp = arrival - 10000000;
    EXPECT_EQ(call(s)->code(), uint32_t{QOX_ERR_STALE_CREATE}) << "a stamp over 9 s old";
    s.stamp = arrival;
    s.stor_epoch = epoch + 1;
    EXPECT_EQ(call(s)->code(), uint32_t{QOX_ERR_STALE_CREATE}) << "another storage epoch";
    s.stor_epoch = epoch;
    EXPECT_EQ(call(s)->code(), 0u);

    // The instance-version cache (0x20000) instead of the index.
    struct Step {
        uint64_t sn, upd;
        uint32_t code;
    };
    // The order of the steps matters, as each one meets what the earlier ones left in the cache.
    // After 5/1 has been seen, 5/0 is older and refused, while 5/1 itself still passes. 6/0 passes
    // too: the instance number weighs more than the update count.
    const Step steps[] = {{5, 0, 0}, {5, 1, 0}, {5, 0, QOX_ERR_DIR_VERSION}, {5, 1, 0}, {6, 0, 0}};
    for (const Step& st : steps) {
        NameMsg m;
        m.op = NS_OP_LOOKUP;
        m.name = "cached/a";
        m.flags = NS_F_CHK_DIR | NS_F_DIR_VER_CACHE;
        m.dir_sn = st.sn;
        m.dir_upd = st.upd;
        // "cached/a" is never created, so a step that passes the directory check ends in
        // QOX_ERR_NOT_FOUND. A code of 0 in the table stands for that.
        uint32_t want = st.code ? st.code : uint32_t{QOX_ERR_NOT_FOUND};
        EXPECT_EQ(call(m)->code(), want) << st.sn << "/" << st.upd;
    }
}

TEST_F(NsNames, GuardsValidateAndDelete) {
    create("d/", 1);
    // A guard ties a location, here reference 9 with fill 0x99, to one name until a create uses it
    // up. Another name asking for the same location is refused.
    NameMsg g;
    g.op = NS_OP_GUARD;
    g.name = "d/g";
    g.ref = 9;
    g.loc_fill = 0x99;
    EXPECT_EQ(call(g)->code(), 0u);
    EXPECT_EQ(call(g)->code(), 0u) << "the same guard twice is one guard";
    NameMsg other = g;
    other.name = "d/h";
    EXPECT_EQ(call(other)->code(), uint32_t{QOX_ERR_EXISTS});
    NameMsg bad = g;
    bad.flags = NS_F_GET_DATA;
    EXPECT_EQ(call(bad)->code(), uint32_t{QOX_ERR_INVAL});
    bad = g;
    bad.ref = 0;
    EXPECT_EQ(call(bad)->code(), uint32_t{QOX_ERR_INVAL});

    NameMsg c;
    c.op = NS_OP_CREATE;
    c.flags = NS_F_GUARDED;
    c.name = "d/h";
    c.epoch = 3;
    c.ref = 9;
    // Fill 0x98 makes this a location nobody has guarded. The second try corrects both name and
    // location to those of the guard.
    c.loc_fill = 0x98;
    c.rflags = NS_REC_F_OBJ;
    EXPECT_EQ(call(c)->code(), uint32_t{QOX_ERR_VERSION_MISMATCH}) << "no guard";
    c.name = "d/g";
    c.loc_fill = 0x99;
    EXPECT_EQ(call(c)->code(), 0u);
    // The guard went with the create: a new guard for the location is free.
    EXPECT_EQ(call(other)->code(), 0u);

    // At this point "d/g" has a record with this location, and the guard on the location belongs
    // to "d/h" from the call just above. Validating "d/g" therefore finds a matching record, while
    // "d/h" has none.
    NameMsg v;
    v.op = NS_OP_VALIDATE;
    v.flags = NS_F_VALIDATE;
    v.name = "d/g";
    v.ref = 9;
    v.loc_fill = 0x99;
    EXPECT_EQ(call(v)->code(), 0u);
    v.flags |= 1;
    EXPECT_EQ(call(v)->code(), uint32_t{QOX_ERR_INVAL});
    v.flags = NS_F_VALIDATE;
    v.name = "d/h";   // no record: 8, and the guard of the location goes
    EXPECT_EQ(call(v)->code(), uint32_t{QOX_ERR_NOT_FOUND});
    c.name = "d/h";
    EXPECT_EQ(call(c)->code(), uint32_t{QOX_ERR_VERSION_MISMATCH}) << "validate dropped the guard";

    // Directory deletes: not empty while a name lies directly in it; a name
    // of a subdirectory does not count.
    create("e/", 1);
    create("e/sub/x", 1);
    NameMsg dd;
    dd.op = NS_OP_DELETE;
    dd.flags = NS_F_DIR_DELETE;
    dd.name = "d/";
    EXPECT_EQ(call(dd)->code(), uint32_t{QOX_ERR_DIR_NOT_EMPTY});
    dd.name = "e/";
    EXPECT_EQ(call(dd)->code(), 0u);
    dd.name = "d/g";
    EXPECT_EQ(call(dd)->code(), uint32_t{QOX_ERR_INVAL}) << "a directory delete of a plain name";

    NameMsg del;
    del.op = NS_OP_DELETE;
    del.name = "d/g";
    // The record has epoch 3, so expecting 4 deletes nothing and the next call still finds it. The
    // reply to the real delete returns the removed record and the collector id of its object.
    // Unlike a create, a repeated delete does not succeed.
    del.exp_epoch = 4;
    EXPECT_EQ(call(del)->code(), uint32_t{QOX_ERR_NOT_FOUND});
    del.exp_epoch = 3;
    auto r = call(del);
    ASSERT_EQ(r->code(), 0u);
    auto id = gc_id_of(9, 0x99);
    EXPECT_EQ(0, memcmp(r->bytes.data() + NS_MSG_OFF_GC_ID, id.data(), 16));
    EXPECT_EQ(ns_rec_epoch(r->bytes.data() + NS_MSG_OFF_REC), 3u);
    EXPECT_EQ(call(del)->code(), uint32_t{QOX_ERR_NOT_FOUND});

    // The collector's id can be dropped again with 0x1008.
    std::vector<uint8_t> drop(8 + 32);
    qox_put_le32(drop.data() + 4, 2);
    memcpy(drop.data() + 8, id.data(), 16);
    EXPECT_EQ(raw(QOX_STOR_GC_DROP_REQ, drop)->code(), 0u);
}

TEST_F(NsNames, MalformedMessagesAreRefusedAndTheServerGoesOn) {
    create("d/", 1);
    NameMsg ok;
    ok.name = "d/";
    // A valid message that the name cases below alter. It is sent unaltered at the end, to show
    // that the refusals did no harm.
    const auto good = ok.payload();
    struct Case {
        const char* what;
        uint32_t type;
        std::vector<uint8_t> payload;
        uint32_t code;
        uint64_t dest = 0;
    };
    auto with = [&](std::function<void(std::vector<uint8_t>&)> f) {
        auto p = good;
        f(p);
        return p;
    };
    // The NS_MSG_OFF_ constants count from the start of the whole message, but a payload begins
    // behind the header, hence the subtraction. `off` must not lie within the header.
    auto at = [](std::vector<uint8_t>& p, uint32_t off) { return p.data() + off - QOX_STOR_HDR_SIZE; };
    std::vector<uint8_t> big_name;
    {
        NameMsg m;
        m.name.assign(1185, 'n');
        m.plen = 0;
        big_name = m.payload();
    }
    // Apart from operation 3 this lease request is well formed: the two bytes behind the fixed
    // part are announced with length 2 and offset 120, which is the 80-byte header plus 40. So it
    // is refused for the operation and not for its layout.
    std::vector<uint8_t> lease(40 + 2);
    qox_put_le32(lease.data(), 3);
    qox_put_le32(lease.data() + 4, 1);
    qox_put_le16(lease.data() + 24, 2);
    qox_put_le32(lease.data() + 28, 120);
    std::vector<uint8_t> mon(16);
    std::vector<uint8_t> mon_bad(16);
    qox_put_le32(mon_bad.data() + 4, 1);
    ListMsg lm;
    lm.prefix = "d/";
    auto list = lm.payload();
    // Code 2 answers a message whose size, offsets, type or id count do not hold, code 30 one that
    // can be read but has a value the server refuses. Sizes in the labels include the 80-byte
    // header: 231 bytes of payload make 311, one short of the fixed 312. The two bytes of "d/" end
    // at 314, so a name length of 3 runs past the end.
    const Case cases[] = {
        {"name message of 311 bytes", QOX_STOR_NAME_REQ, std::vector<uint8_t>(good.begin(), good.begin() + 231), 2},
        {"name offset 300", QOX_STOR_NAME_REQ, with([&](auto& p) { qox_put_le32(at(p, NS_MSG_OFF_NAME_OFF), 300); }), 2},
        {"name past the end", QOX_STOR_NAME_REQ, with([&](auto& p) { qox_put_le16(at(p, NS_MSG_OFF_NAME_LEN), 3); }), 2},
        {"data past the end", QOX_STOR_NAME_REQ,
         with([&](auto& p) { qox_put_le32(at(p, NS_MSG_OFF_DATA_OFF), 312); qox_put_le32(at(p, NS_MSG_OFF_DATA_LEN), 9); }), 2},
        {"data before 312", QOX_STOR_NAME_REQ,
         with([&](auto& p) { qox_put_le32(at(p, NS_MSG_OFF_DATA_OFF), 100); qox_put_le32(at(p, NS_MSG_OFF_DATA_LEN), 1); }), 2},
        {"op 6", QOX_STOR_NAME_REQ, with([&](auto& p) { qox_put_le32(at(p, NS_MSG_OFF_OP), 6); }), 30},
        {"op 0", QOX_STOR_NAME_REQ, with([&](auto& p) { qox_put_le32(at(p, NS_MSG_OFF_OP), 0); }), 30},
        {"empty name", QOX_STOR_NAME_REQ, with([&](auto& p) { qox_put_le16(at(p, NS_MSG_OFF_NAME_LEN), 0); }), 30},
        {"name of 1185 bytes", QOX_STOR_NAME_REQ, big_name, 30},
        {"prefix longer than the name", QOX_STOR_NAME_REQ,
         with([&](auto& p) { qox_put_le16(at(p, NS_MSG_OFF_PREFIX_LEN), 3); }), 30},
        {"another service id", QOX_STOR_NAME_REQ, good, 30, kNsId + 1},
        {"unknown type", 0x1004, good, 2},
        {"reply type", QOX_STOR_NAME_REQ | 1, good, 2},
        {"listing of 159 bytes", QOX_STOR_READDIR_REQ, std::vector<uint8_t>(79), 2},
        {"listing prefix outside", QOX_STOR_READDIR_REQ, std::vector<uint8_t>(list.begin(), list.end() - 1), 2},
        {"lease of 119 bytes", QOX_STOR_LEASE_REQ, std::vector<uint8_t>(39), 2},
        {"lease op 3", QOX_STOR_LEASE_REQ, lease, 30},
        {"monitor of 95 bytes", QOX_STOR_MONITOR_REQ, std::vector<uint8_t>(15), 2},
        {"monitor with word 84 set", QOX_STOR_MONITOR_REQ, mon_bad, 30},
        {"GC drop of no ids", QOX_STOR_GC_DROP_REQ, std::vector<uint8_t>(8), 2},
        {"GC drop cut short", QOX_STOR_GC_DROP_REQ, std::vector<uint8_t>{0, 0, 0, 0, 2, 0, 0, 0, 1, 2, 3}, 2},
    };
    for (const Case& k : cases) EXPECT_EQ(raw(k.type, k.payload, k.dest)->code(), k.code) << k.what;
    // Too short for the header: refused before any handler.
    auto tiny = Client::request(QOX_STOR_NAME_REQ, srv_.id());
    // One byte less than a header. The length word is rewritten as well, so that it agrees with
    // the bytes sent and only the shortness is wrong.
    tiny.resize(79);
    qox_put_le32(tiny.data(), 79);
    EXPECT_EQ(client_.call(srv_.port(), tiny)->code(), 2u);
    EXPECT_EQ(raw(QOX_STOR_MONITOR_REQ, mon)->code(), 0u);
    EXPECT_EQ(call(ok)->code(), 0u);
    EXPECT_TRUE(srv_.daemon()->running());
}

// The counters of 0x1002, by id.
std::map<uint32_t, std::vector<uint8_t>> counters(const std::vector<uint8_t>& r) {
    // Walks the counter records behind the fixed part of the reply. The pull call moves `pos` and
    // `left` forward, and a null result ends the walk with what was read so far. The records are
    // copied, so the map stays valid after the reply is gone.
    std::map<uint32_t, std::vector<uint8_t>> out;
    if (r.size() < NS_MON_REQ_SIZE) return out;
    const uint8_t* pos = r.data() + NS_MON_REQ_SIZE;
    size_t left = r.size() - NS_MON_REQ_SIZE;
    while (left >= 8) {
        const uint32_t kind = qox_get_le16(pos);
        const uint8_t* rec = qox_perfcounter_pull(&pos, &left, kind);
        if (!rec) break;
        out[qox_perfcounter_key(rec)] = std::vector<uint8_t>(rec, rec + qox_get_le16(rec + 2));
    }
    return out;
}

TEST_F(NsNames, MonitorCountersFollowTheState) {
    // Each call asks the server again, so `c` is a snapshot and has to be fetched anew after a
    // change.
    auto mon = [&] { return counters(raw(QOX_STOR_MONITOR_REQ, std::vector<uint8_t>(16))->bytes); };
    auto c = mon();
    // The presence check must come first and be fatal: `c[8]` on a missing key would insert an
    // empty vector, and the read after it would have no bytes.
    ASSERT_TRUE(c.count(8));
    EXPECT_EQ(qox_perfcounter_u64(c[8].data()), 0u) << "an empty server";
    ASSERT_TRUE(c.count(2));
    // Counter 2 is a string: its length at offset 8, its text from offset 10. The text is built
    // from the length and needs no end mark.
    EXPECT_EQ(qox_get_le16(c[2].data() + 8), 9u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c[2].data() + 10), 9), "6.0.10-18");
    for (uint32_t id : {1u, 4u, 142u, 129u, 16u, 64u, 65u, 66u, 67u, 68u, 48u, 81u, 82u, 83u, 257u, 258u, 259u, 769u,
                        770u, 771u, 833u, 834u, 65537u, 65538u})
        EXPECT_TRUE(c.count(id)) << id;
    create("d/", 1);
    EXPECT_EQ(qox_perfcounter_u64(mon()[8].data()), 1u);
    NameMsg g;
    g.op = NS_OP_GUARD;
    g.name = "d/g";
    g.ref = 1;
    ASSERT_EQ(call(g)->code(), 0u);
    c = mon();
    // The 1 from the created record is still there and the guard adds 0x10, giving 0x11. Counter
    // 48 shows the one guard.
    EXPECT_EQ(qox_perfcounter_u64(c[8].data()), 0x11u);
    EXPECT_EQ(qox_perfcounter_u64(c[48].data()), 1u);
}

}  // namespace
