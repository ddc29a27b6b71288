// The bytes of the object requests a put and a read build: the put's
// guard and create (inline data, metadata, streaming), writes, reads,
// commits and the GC drop, with their destinations. No server runs: the
// registry is filled directly.
#include <chrono>
#include <cstring>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "qox/base.h"
#include "qox_quarn/gc.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_api_msg.h"
#include "quarn_api_test_util.h"

namespace {

using namespace qapi;

// Builds put, read, write, commit and drop requests in memory and compares their bytes with fixed
// offsets and sizes. The fixture gives the registry two name servers and two object servers, so
// each request has a computable destination. with_put runs one op through allocation, the caller's
// fill, op_init and the caller's check, then releases it without submitting it. Inside the check,
// slot finds a message by its trace name and obj_dest works out the expected server from the op's
// record. Pointers into an op or its messages hold only until the check returns.
class ApiMsg : public ::testing::Test {
protected:
    void SetUp() override {
        api_ = std::make_unique<Api>();
        api_->on_loop([&] {
            std::vector<qox_stor_svc_cfg_entry> cfg;
            // Bounds are inclusive and each pair covers the whole 32-bit range without a gap:
            // 0x7fffffff falls to the first server of a kind, 0x80000000 to the second. A hole
            // would leave some hashes without a destination.
            for (auto [id, lo, hi] : {std::tuple{kNs1, 0ull, 0x7fffffffull}, std::tuple{kNs2, 0x80000000ull, 0xffffffffull},
                                      std::tuple{kOs1, 0ull, 0x7fffffffull}, std::tuple{kOs2, 0x80000000ull, 0xffffffffull}}) {
                qox_stor_svc_cfg_entry e;
                e.id = id;
                e.part = StandInAgent::hashing(lo, hi);
                e.path = "/services/" + hex_id(id);
                cfg.push_back(e);
            }
            ASSERT_EQ(qox_stor_fw_apply_cfg(&api_->api()->fw, 1, cfg), 0u);
        });
    }
    void TearDown() override { api_.reset(); }

    // A put op set up (not submitted) for `name` with `fill`.
    void with_put(const std::string& name, const std::function<void(quarn_op*)>& fill,
                  const std::function<void(quarn_op*)>& check) {
        // The whole life of the op is one job on the loop. A failed ASSERT in fill or check
        // returns only from that lambda, so the op is still released, but the steps after it run
        // too.
        api_->on_loop([&] {
            quarn_op* op = quarn_op_alloc(api_->api(), QUARN_OP_PUT);
            op->callback = [](quarn_op*) {};
            quarn_put_args* p = &op->args->put;
            // The name lands at the start of the payload, which is why the fills place their data
            // from offset 100 on. The constant epoch makes the object ID and location
            // reproducible.
            p->name = put_name(op, name, 0, 0x1122334455667788ull);
            p->flags = QUARN_PUT_OBJ | QUARN_PUT_NAME;
            qox_put_le64(p->inode + 192, 7);
            // Has to precede op_init, which builds the guard and create from the arguments and the
            // payload; bytes written later would not be in them.
            fill(op);
            op_init(op);
            check(op);
            quarn_op_release(op);
        });
    }

    // The slot of `op` with trace name `name`.
    static quarn_msg_ctx* slot(quarn_op* op, const char* name) {
        // A free slot is passed over even if its name matches. The result is null when nothing
        // matches, and a slot that is found may still have a null msg.
        for (uint32_t i = 0; i < op->slot_cnt; i++)
            if (op->slots[i].name && strcmp(op->slots[i].name, name) == 0 && op->slots[i].state != QUARN_MSG_FREE)
                return &op->slots[i];
        return nullptr;
    }
    uint64_t obj_dest(quarn_op* op) {
        // A location is 72 bytes: an 8-byte word, then the 64-byte object ID copied here. The
        // registry is asked directly, so the expected destination does not come from the message
        // under test.
        qox_stor_obj_id oid;
        memcpy(oid.b, op->args->put.record + QREC_OFF_LOC + 8, 64);
        return qox_stor_obj_svc_id(&api_->api()->fw, &oid);
    }

    Sysroot sys_;
    std::unique_ptr<Api> api_;
};

TEST_F(ApiMsg, RecordLocationFromNameAndEpoch) {
    with_put("dir/obj", [](quarn_op*) {}, [&](quarn_op* op) {
        const uint8_t* rec = op->args->put.record;
        EXPECT_EQ(qox_get_le32(rec), QREC_F_OBJ) << "the API adds record flag 0x1 for the object part";
        EXPECT_EQ(qox_get_le16(rec + QREC_OFF_PLEN), 4);
        EXPECT_EQ(qox_get_le64(rec + QREC_OFF_EPOCH), 0x1122334455667788ull);
        // Name length 7 and prefix length 4: "dir/obj" with the directory part "dir/".
        qox_stor_name_desc d{7, 4, 0};
        qox_stor_obj_id oid;
        qox_stor_get_obj_id(0x1122334455667788ull, op->payload, &d, &oid);
        EXPECT_EQ(memcmp(rec + QREC_OFF_LOC + 8, oid.b, 64), 0);
        // The leading word of the location is the epoch XORed with bytes 16 to 23 of the object
        // ID, so it changes with either of them.
        EXPECT_EQ(qox_get_le64(rec + QREC_OFF_LOC), 0x1122334455667788ull ^ qox_get_le64(oid.b + 16));
        uint32_t crc[2];
        qox_stor_get_path(op->payload, &d, crc);
        // The ID starts with two hashes, and the second one selects the object server. A value of
        // 0x7fffffff still goes to kOs1, 0x80000000 to kOs2.
        EXPECT_EQ(qox_get_le32(oid.b), crc[0]);
        EXPECT_EQ(qox_get_le32(oid.b + 4), crc[1]);
        EXPECT_EQ(obj_dest(op), crc[1] <= 0x7fffffff ? kOs1 : kOs2);
    });
}

// Guard and create of a put with 2000 bytes of inline data and 300 bytes of
// metadata, both built at set-up.
TEST_F(ApiMsg, GuardAndInlineCreate) {
    with_put(
        "dir/obj",
        [](quarn_op* op) {
            quarn_put_args* p = &op->args->put;
            memset(op->payload + 100, 'd', 2000);
            // Blobs are an offset into the payload and a length: data takes bytes 100 to 2099,
            // metadata 3000 to 3299. The gap between them must not show up in the message, where
            // the two are adjacent.
            p->inline_data = {100, 2000};
            memset(op->payload + 3000, 'm', 300);
            p->obj_meta = {3000, 300};
            // The inode's size field matches the inline length; the create is expected to repeat
            // it at QOM_OFF_INODE_SIZE.
            qox_put_le64(p->inode + 144, 2000);
            p->flags |= QUARN_PUT_CHK_DIR;
            memset(p->dir_ver, 0xab, 16);
        },
        [&](quarn_op* op) {
            // Set-up already selects the stage the op would begin with, so comparing the function
            // pointer checks this without submitting anything.
            EXPECT_EQ(op->first_stage, &op_create_guard_cb);
            const uint8_t* g = slot(op, "create guard")->msg->data;
            EXPECT_EQ(qox_stor_hdr_type(g), QOX_STOR_NAME_REQ);
            EXPECT_EQ(qox_stor_hdr_length(g), 312u + 7);
            EXPECT_EQ(qox_get_le32(g + QNM_OFF_OP), 4u);
            EXPECT_EQ(qox_get_le32(g + QNM_OFF_FLAGS), 0x1800u);
            EXPECT_EQ(g[QNM_OFF_INST_VER], 0xab);
            EXPECT_EQ(memcmp(g + QNM_OFF_REC, op->args->put.record, QUARN_REC_HDR_SIZE), 0);
            EXPECT_EQ(qox_get_le32(g + QNM_OFF_DATA_LEN), 0u);
            EXPECT_EQ(memcmp(g + 312, "dir/obj", 7), 0);

            quarn_msg_ctx* c = slot(op, "create obj");
            const uint8_t* m = c->msg->data;
            EXPECT_EQ(qox_stor_hdr_type(m), QOX_STOR_OBJ_REQ);
            EXPECT_EQ(qox_stor_hdr_dest(m), obj_dest(op));
            // The variable parts follow the 672 fixed bytes back to back: name at 672, data at 672
            // + 7 = 679, metadata at 679 + 2000 = 2679, end at 2979. The header's length and the
            // buffer's size must agree on that end.
            EXPECT_EQ(qox_stor_hdr_length(m), 672u + 7 + 2000 + 300);
            EXPECT_EQ(c->msg->size, 672u + 7 + 2000 + 300);
            EXPECT_EQ(memcmp(m + 80, op->args->put.record + QREC_OFF_LOC, 72), 0);
            EXPECT_EQ(qox_get_le32(m + QOM_OFF_OP), 1u);
            // This is the 0x2002 that CreateFlags expects of a put without data or metadata, plus
            // 0x10.
            EXPECT_EQ(qox_get_le32(m + QOM_OFF_FLAGS), 0x2012u);
            EXPECT_EQ(qox_get_le64(m + QOM_OFF_INODE_SIZE), 2000u);
            EXPECT_EQ(qox_get_le16(m + QOM_OFF_NAME_LEN), 7);
            EXPECT_EQ(qox_get_le16(m + QOM_OFF_PREFIX_LEN), 4);
            EXPECT_EQ(qox_get_le32(m + QOM_OFF_NAME_OFF), 672u);
            EXPECT_EQ(qox_get_le32(m + QOM_OFF_DATA_OFF), 679u);
            EXPECT_EQ(qox_get_le32(m + QOM_OFF_DATA_LEN), 2000u);
            EXPECT_EQ(qox_get_le32(m + QOM_OFF_META_OFF), 2679u);
            EXPECT_EQ(qox_get_le32(m + QOM_OFF_META_LEN), 300u);
            EXPECT_EQ(m[679], 'd');
            EXPECT_EQ(m[2679], 'm');
            // The ID is derived from the location alone, so the drop built later from the same
            // location names the same entry as this create.
            qox_stor_obj_loc loc;
            memcpy(loc.b, m + 80, 72);
            uint8_t gc[16];
            qox_stor_gc_make_id(&loc, gc);
            EXPECT_EQ(memcmp(m + QOM_OFF_GC_ID, gc, 16), 0);
            EXPECT_NE(slot(op, "clear gc obj"), nullptr);
            EXPECT_EQ(slot(op, "clear gc obj")->msg, nullptr) << "the drop is built at cleanup";
        });
}

// A reused op (its payload and reply are not zeroed on reuse) sends only
// the bytes its own caller wrote: nothing of the op that held the memory
// before, which filled every byte of both areas.
TEST_F(ApiMsg, ReusedOpSendsOnlyWhatItsCallerWrote) {
    // Kept only to compare addresses; the op it points to is released when the first with_put
    // returns.
    quarn_op* first = nullptr;
    with_put(
        "old/secret-name-of-another-request",
        [&](quarn_op* op) {
            first = op;
            // This also overwrites the name with_put has just stored, so the first op's messages
            // are built from 0xa5 bytes throughout. The ranges below reach past those of the
            // second op, so a wrong offset or length there would pick up stale bytes.
            memset(op->payload, 0xa5, QUARN_OP_PAYLOAD_SIZE);
            memset(op->reply, 0xa5, QUARN_OP_REPLY_SIZE);
            op->args->put.inline_data = {100, 4000};
            op->args->put.obj_meta = {5000, 8000};
            qox_put_le64(op->args->put.inode + 144, 4000);
        },
        [](quarn_op*) {});
    // The released op is cached by the loop once its messages are gone,
    // which can take a few turns.
    bool cached = false;
    // Polls for about a second at most. Without a cached op the second put would get other memory
    // and the test would prove nothing.
    for (int i = 0; i < 200 && !cached; i++) {
        api_->on_loop([&] { cached = api_->api()->op_cached[QUARN_OP_PUT] > 0; });
        if (!cached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(cached) << "the released put is cached";
    with_put(
        "dir/obj",
        [&](quarn_op* op) {
            ASSERT_EQ(op, first) << "the released put is reused";
            memset(op->payload + 100, 'd', 2000);
            op->args->put.inline_data = {100, 2000};
            memset(op->payload + 3000, 'm', 300);
            op->args->put.obj_meta = {3000, 300};
            qox_put_le64(op->args->put.inode + 144, 2000);
        },
        [&](quarn_op* op) {
            // What follows the fixed part of each message comes from the payload.
            for (auto [name, fixed] : {std::pair{"create guard", 312u}, std::pair{"create obj", 672u}}) {
                SCOPED_TRACE(name);
                quarn_msg_ctx* c = slot(op, name);
                ASSERT_NE(c, nullptr);
                ASSERT_NE(c->msg, nullptr);
                // Keeps the unsigned subtraction below from wrapping round.
                ASSERT_GT(c->msg->size, fixed);
                // Only the tail is searched, because hashes and IDs in the fixed part may contain
                // 0xa5 by chance, while the name, the 'd' bytes and the 'm' bytes cannot.
                EXPECT_EQ(memchr(c->msg->data + fixed, 0xa5, c->msg->size - fixed), nullptr)
                    << "a byte of the earlier op was sent";
            }
            const uint8_t* m = slot(op, "create obj")->msg->data;
            ASSERT_EQ(slot(op, "create obj")->msg->size, 672u + 7 + 2000 + 300);
            EXPECT_EQ(memcmp(m + 672, "dir/obj", 7), 0);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(m) + 679, 2000), std::string(2000, 'd'));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(m) + 2679, 300), std::string(300, 'm'));
        });
}

// The create's flags: a streamed object of known size is created
// asynchronously with its blocks; one of size 0 or without data plainly.
TEST_F(ApiMsg, CreateFlags) {
    struct Case {
        uint8_t flags;
        uint64_t size;
        uint32_t want;
    };
    // Only the streamed 5 MiB case expects the extra 0x20000; with size 0 the stream flag alone
    // does not add it.
    for (const Case& c : {Case{QUARN_PUT_STREAM, 5 << 20, 0x22002}, Case{QUARN_PUT_STREAM, 0, 0x2002},
                          Case{0, 0, 0x2002}}) {
        with_put(
            "a/b",
            [&](quarn_op* op) {
                // Adds to the object and name flags with_put has set, which an assignment would
                // lose.
                op->args->put.flags |= c.flags;
                op->args->put.write_len = 1;
                op->args->put.write_cb = [](quarn_op_buf*) {};
                qox_put_le64(op->args->put.inode + 144, c.size);
            },
            [&](quarn_op* op) {
                EXPECT_EQ(qox_get_le32(slot(op, "create obj")->msg->data + QOM_OFF_FLAGS), c.want) << c.size;
            });
    }
}

// Writes, reads, commits and the drop.
TEST_F(ApiMsg, WriteReadCommitDrop) {
    with_put("x/y", [](quarn_op*) {}, [&](quarn_op* op) {
        const uint8_t* loc = op->args->put.record + QREC_OFF_LOC;
        memcpy(op->payload + 500, "0123456789", 10);
        quarn_msg_ctx* w = get_msg_ctx(op, {nullptr, nullptr, "w"});
        init_obj_write_msg(w, loc, QOM_F_HOT);
        // 0x21000 is 135168, the 672 fixed bytes plus QOM_MAX_DATA (134496). The message is sized
        // for the largest write from the start, while its data length is still 0.
        EXPECT_EQ(w->msg->size, 0x21000u);
        EXPECT_EQ(qox_stor_hdr_length(w->msg->data), 0x21000u);
        EXPECT_EQ(qox_stor_hdr_dest(w->msg->data), obj_dest(op));
        EXPECT_EQ(memcmp(w->msg->data + 80, loc, 72), 0);
        EXPECT_EQ(qox_get_le32(w->msg->data + QOM_OFF_OP), 3u);
        EXPECT_EQ(qox_get_le32(w->msg->data + QOM_OFF_FLAGS), 0x4011u);
        EXPECT_EQ(qox_get_le32(w->msg->data + QOM_OFF_DATA_OFF), 672u);
        EXPECT_EQ(qox_get_le32(w->msg->data + QOM_OFF_DATA_LEN), 0u);
        EXPECT_EQ(QOM_MAX_DATA, 134496u);

        quarn_msg_ctx* r = get_msg_ctx(op, {nullptr, nullptr, "r"});
        init_obj_read_msg(r, loc, QOM_F_HOT);
        EXPECT_EQ(r->msg->size, 672u);
        EXPECT_EQ(qox_get_le32(r->msg->data + QOM_OFF_OP), 2u);
        EXPECT_EQ(qox_get_le32(r->msg->data + QOM_OFF_FLAGS), 0x4009u);
        EXPECT_EQ(memcmp(r->msg->data + 80, loc, 72), 0);

        quarn_msg_ctx* c = get_msg_ctx(op, {nullptr, nullptr, "c"});
        quarn_blob meta{500, 10};
        init_obj_commit_msg(c, loc, &meta);
        // 672 fixed bytes plus 10 of metadata. With metadata the flags gain 0x80 (0xa1 against
        // 0x21 below); a null blob leaves the metadata offset at 0 instead of pointing at the end
        // of the fixed part.
        EXPECT_EQ(c->msg->size, 682u);
        EXPECT_EQ(qox_get_le32(c->msg->data + QOM_OFF_FLAGS), 0xa1u);
        EXPECT_EQ(qox_get_le32(c->msg->data + QOM_OFF_META_OFF), 672u);
        EXPECT_EQ(qox_get_le32(c->msg->data + QOM_OFF_META_LEN), 10u);
        EXPECT_EQ(memcmp(c->msg->data + 672, "0123456789", 10), 0);
        quarn_msg_ctx* c2 = get_msg_ctx(op, {nullptr, nullptr, "c2"});
        init_obj_commit_msg(c2, loc, nullptr);
        EXPECT_EQ(c2->msg->size, 672u);
        EXPECT_EQ(qox_get_le32(c2->msg->data + QOM_OFF_FLAGS), 0x21u);
        EXPECT_EQ(qox_get_le32(c2->msg->data + QOM_OFF_META_OFF), 0u);

        // Set-up has already claimed this slot without a message, so it is looked up rather than
        // taken with get_msg_ctx.
        quarn_msg_ctx* g = slot(op, "clear gc obj");
        init_gc_drop_msg(g, loc);
        // 80 bytes of header, two 4-byte fields and one 16-byte ID. The body does not carry the
        // location, so the destination has to be set from it while building.
        EXPECT_EQ(g->msg->size, 104u);
        EXPECT_EQ(qox_stor_hdr_type(g->msg->data), QOX_STOR_GC_DROP_REQ);
        EXPECT_EQ(qox_stor_hdr_dest(g->msg->data), obj_dest(op));
        EXPECT_EQ(qox_get_le32(g->msg->data + 80), 0u);
        EXPECT_EQ(qox_get_le32(g->msg->data + 84), 1u);
        qox_stor_obj_loc l;
        memcpy(l.b, loc, 72);
        uint8_t id[16];
        qox_stor_gc_make_id(&l, id);
        EXPECT_EQ(memcmp(g->msg->data + 88, id, 16), 0);
    });
}

}  // namespace
