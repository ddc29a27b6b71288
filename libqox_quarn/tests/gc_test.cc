// The garbage collector on a real storage and a test clock, with stand-in
// peers: an RPC endpoint of this process that answers the collector's
// messages to the name server and the object server with 0, 8, 40 or not at
// all, and a stand-in request factory for the object server's local
// unreference.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blk_fake.h"
#include "bts_test_util.h"
#include "journal_test_util.h"
#include "qox/clock.h"
#include "qox/paths.h"
#include "qox/rpc.h"
#include "qox_quarn/fw_client.h"
#include "qox_quarn/gc.h"
#include "qox_quarn/qox_quarn_req.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"

namespace {

constexpr uint64_t kSelf = 0x1000000000000009ull;
constexpr uint64_t kNs = 0x0800000000000001ull;
constexpr uint64_t kOs = 0x1000000000000001ull;
// Not an answer code: peer_input compares against it and keeps the message unanswered until
// release_held runs.
constexpr uint32_t kHold = ~0u;
// One second in microseconds, the unit that the test clock is advanced in.
constexpr uint64_t kSec = 1000000;

struct PeerMsg {
    uint32_t type;
    // A copy of the whole message, since the original goes back out as the reply or is freed by
    // release_held.
    std::vector<uint8_t> bytes;
    uint64_t durable_sn;        // of our storage when it arrived
};

// A request of the test: `body` runs as the handler until it returns 0
// (then the request commits) or fails it; its end is recorded.
struct TestOp {
    std::function<int(qox_stor_req*)> body;
    // 0 while the body still has to run, 1 once it has returned 0. A request that waits for its
    // commit enters the handler again, and the stage keeps the body from making its changes twice.
    int stage = 0;
    bool done = false;
    uint32_t err = 0;
    // The request works directly on this memory, so the op has to outlive it. The size is that of
    // the collector's object message, which also leaves room for the short drop messages built
    // below.
    uint8_t hdr[QOX_GC_OBJ_MSG_SIZE] = {};
};

// The RPC and request callbacks are plain functions without a context argument for the fixture, so
// they reach it through the static self. Collector, storage and peer state belongs to the loop
// thread; the test thread looks at it through loop_->run and loop_->wait.
class Gc : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QUARN_SYSROOT", dir_.path.c_str(), 1);   // no agent address file there
        qox_paths_reset_for_test();
        // Switched before the loop and the storage exist, so that arrival times and timers follow
        // the clock that advance() moves.
        qox_clock_set_manual(1);
        loop_ = std::make_unique<jt::Loop>();
        stor_ = std::make_unique<bt::Stor>(*loop_);
        // Records have variable length because an entry may carry an object name, while a deletion
        // is added without one.
        qox_btree_descr d = bw::make(4, 8, 4, 40, BT_FLAG_VKEY | BT_FLAG_PREFIX | BT_FLAG_CRC);
        ASSERT_EQ(stor_->open_dir(dir_.path, "ns", &d, 1, nullptr, true), 0);
        ASSERT_EQ(stor_->startup_commit(), 0);
        qox_stor_service_stat_init(&svc_.stat);
        // Has to be set before the peer listens, as peer_input dereferences it for each message.
        self = this;
        loop_->run([&] {
            ASSERT_EQ(qox_rpc_engine_init(loop_->proc(), &eng_, QOX_RPC_ENGINE_SERVER), 0);
            ASSERT_EQ(qox_rpc_set_auth_module(&eng_, ""), 0);
            static constexpr qox_rpc_params kEp = {QOX_RPC_HDR_SIZE, QOX_STOR_MAX_MSG, 5000, 1000, 30000, 3};
            qox_rpc_ops ops{};
            ops.msg_input = peer_input;
            peer_ = qox_rpc_create(&eng_, &kEp, &ops);
            qox_netaddr a;
            // Port 0 lets the system pick a free port. The address is then overwritten with the
            // one really bound, and that is what both services are registered under.
            ASSERT_EQ(__qox_parse_netaddr("127.0.0.1:0", nullptr, &a), 0);
            ASSERT_EQ(qox_rpc_listen_ext(peer_, &a, 0), 0);
            ASSERT_EQ(qox_rpc_get_local_addr(peer_, &a), 0);
            ASSERT_EQ(qox_stor_fw_init(&fw_, loop_->proc(), &eng_, kSelf), 0);
            std::vector<qox_stor_svc_cfg_entry> cfg(2);
            std::vector<qox_stor_svc_status_entry> svcs(2);
            uint64_t ids[2] = {kNs, kOs};
            for (int i = 0; i < 2; i++) {
                cfg[i].id = ids[i];
                cfg[i].part.type = QOX_STOR_PART_HASHING;
                // With lo left at 0, the range spans every 32-bit hash value, so one service of
                // each kind takes all objects whatever their names or locations.
                cfg[i].part.hi = 0xffffffffu;
                svcs[i].id = ids[i];
                svcs[i].status = QOX_STOR_SVC_ST_ACTIVE;
                // Both services share the one endpoint; peer_input tells them apart by message
                // type.
                svcs[i].addrs = {a};
            }
            ASSERT_EQ(qox_stor_fw_apply_cfg(&fw_, 1, cfg), 0u);
            ASSERT_EQ(qox_stor_fw_apply_svcs(&fw_, 1, svcs), 0u);
            // Comes last, because the collector needs the service map, the storage and its index,
            // and may send as soon as it finds entries.
            qox_stor_gc_init(&gc_, &fw_, &stor_->s, qox_stor_bts_index(&stor_->s, 0), factory);
        });
        start_us_ = gc_.start_us;
    }

    void TearDown() override {
        // Whatever the peer still holds gets an answer, so nothing stays in flight.
        release_held(QOX_ERR_TRY_LATER);
        // The collector's outstanding requests must have ended before the objects they refer to
        // are torn down.
        EXPECT_TRUE(loop_->wait([&] { return gc_.in_flight == 0; }));
        loop_->run([&] {
            qox_stor_gc_fini(&gc_);
            qox_stor_fw_fini(&fw_);
            qox_rpc_destroy(peer_);
        });
        // Destroying the endpoint does not remove its connections at once. The engine may only be
        // finished when its object count has reached zero, and the loop has to keep running until
        // then.
        EXPECT_TRUE(loop_->wait([&] { return qox_rpc_engine_objects(&eng_) == 0; }));
        loop_->run([&] { qox_rpc_engine_fini(&eng_); });
        // The storage was built on the loop, so it goes first.
        stor_.reset();
        loop_.reset();
        qox_clock_set_manual(0);
        unsetenv("QUARN_SYSROOT");
        qox_paths_reset_for_test();
    }

    // ---- stand-in peers ----

    static int peer_input(qox_rpc_conn* c, qox_msg* m) {
        Gc* t = self;
        uint32_t type = qox_stor_hdr_type(m->data);
        t->received_.push_back({type, std::vector<uint8_t>(m->data, m->data + m->size),
                                t->stor_->s.cache.cq.durable_sn});
        // Only the name server's message type selects ns_answer_; any other type gets the object
        // server's answer.
        uint32_t code = type == QOX_STOR_NAME_REQ ? t->ns_answer_ : t->os_answer_;
        if (code == kHold) {
            // The message now belongs to held_, and release_held must answer and free it.
            // Otherwise the collector's request would stay in flight until its timeout.
            t->held_.push_back({c, m});
            return 0;
        }
        // A non-zero code is returned without replying here, and reaches the collector as the
        // error answer.
        if (code != 0) return static_cast<int>(code);
        // Answer 0 sends the request's own message back as the reply, so it must not be freed
        // here.
        qox_stor_reply(c, m);
        return 0;
    }

    void release_held(uint32_t code) {
        loop_->run([&] {
            for (auto& [c, m] : held_) {
                // The response is built from the held request's header, so the request can only be
                // freed afterwards.
                qox_msg* e = qox_rpc_alloc_error_response(c, m->data, code, QOX_STOR_ERR_SIZE);
                ASSERT_NE(e, nullptr);
                qox_rpc_send(c, e);
                qox_free_msg(m);
            }
            // Emptying the list lets TearDown call this again after a test has already released
            // its messages.
            held_.clear();
        });
    }

    // On the loop (inside loop_->wait conditions).
    size_t count_now(uint32_t type) const {
        size_t n = 0;
        for (auto& r : received_) n += r.type == type;
        return n;
    }
    size_t count(uint32_t type) {
        size_t n = 0;
        loop_->run([&] { n = count_now(type); });
        return n;
    }

    // Later matches overwrite earlier ones, leaving the newest. If there is none, the result has
    // no bytes, so callers that index into it should check the size first.
    PeerMsg last(uint32_t type) {
        PeerMsg out{};
        loop_->run([&] {
            for (auto& r : received_)
                if (r.type == type) out = r;
        });
        return out;
    }

    // ---- requests ----

    static void op_handler(qox_stor_req* req) {
        // The handler may be entered several times for one request. A body that waits is run again
        // from its start; once it returns 0, only the commit is repeated until it stops waiting.
        auto* op = static_cast<TestOp*>(req->ctx.owner);
        if (op->stage == 0) {
            int r = op->body(req);
            // A body may end the request itself with an error and still return 0, as recorded()
            // does. Without the done check such a request would go on to commit after its end.
            if (r == QOX_STOR_WAITING || req->done) return;
            if (r == QOX_STOR_FAILED) {
                // A failure that left no error code becomes an I/O error, since err 0 would read
                // as success.
                qox_stor_req_set_err(req, static_cast<uint32_t>(req->ctx.error ? req->ctx.error : int{QOX_ERR_IO}));
                return;
            }
            op->stage = 1;
        }
        int r = qox_stor_bts_commit(&self->stor_->s, &req->ctx);
        if (r == QOX_STOR_WAITING) return;
        if (r == QOX_STOR_FAILED)
            qox_stor_req_set_err(req, static_cast<uint32_t>(req->ctx.error));
        else
            qox_stor_req_done(req);
    }

    static void op_hook(qox_stor_req* req) {
        // The outcome is copied because the request may be gone by the time the test looks, while
        // the op is kept in ops_.
        auto* op = static_cast<TestOp*>(req->ctx.owner);
        op->done = true;
        op->err = req->err;
    }

    // A request whose header carries the storage's epoch and the arrival
    // time now (or `epoch`).
    qox_stor_req* make_req(std::shared_ptr<TestOp> op, uint8_t* hdr = nullptr, uint64_t epoch = 0) {
        // A header passed in is used as it is, so the caller must have initialised and stamped it.
        // Otherwise the op's own buffer gets a plain header, where epoch 0 means the storage's
        // current one.
        uint8_t* h = hdr ? hdr : op->hdr;
        if (!hdr) {
            qox_stor_hdr_init(h, QOX_STOR_HDR_SIZE, QOX_STOR_OBJ_REQ, kSelf);
            qox_stor_hdr_stamp(h, epoch ? epoch : qox_stor_bts_epoch(&stor_->s));
        }
        qox_stor_req* req = qox_stor_req_create(&svc_, h, sizeof(qox_stor_req));
        req->ctx.owner = op.get();
        req->handler = op_handler;
        req->complete_hook = op_hook;
        // The request holds only a raw pointer to the op. This reference keeps the op alive until
        // the fixture is destroyed, which is after TearDown has ended the storage and the loop.
        ops_.push_back(op);
        return req;
    }

    std::shared_ptr<TestOp> run(std::function<int(qox_stor_req*)> body, uint64_t epoch = 0) {
        auto op = std::make_shared<TestOp>();
        op->body = std::move(body);
        // Returns once the first processing step has run, not when the request has ended. Callers
        // wait with finished(), or check first that it is still waiting.
        loop_->run([&] { qox_stor_req_process(make_req(op, nullptr, epoch)); });
        return op;
    }

    bool finished(const std::shared_ptr<TestOp>& op) {
        return loop_->wait([&] { return op->done; });
    }

    // Record an entry through a request (prepare, add, commit).
    uint32_t add(uint32_t gc_op, const qox_stor_obj_loc& loc, const std::string& name = "", uint16_t prefix = 0,
                 uint64_t epoch = 0) {
        // Everything is captured by value, as the body can run again later if it has to wait.
        auto op = run(
            [this, gc_op, loc, name, prefix](qox_stor_req* req) {
                uint8_t id[16];
                qox_stor_gc_make_id(&loc, id);
                // Prepare precedes the add: it waits while the same id is in flight and fails if
                // the entry already exists. A non-zero result leaves the body, and after a wait
                // both steps start over.
                int r = qox_stor_gc_prepare(&gc_, req, id);
                if (r != 0) return r;
                qox_stor_name_desc d{static_cast<uint16_t>(name.size()), prefix, 0};
                const auto* base = reinterpret_cast<const uint8_t*>(name.data());
                return name.empty() ? qox_stor_gc_add(&gc_, req, id, gc_op, &loc, nullptr, nullptr)
                                    : qox_stor_gc_add(&gc_, req, id, gc_op, &loc, &d, base);
            },
            epoch);
        EXPECT_TRUE(finished(op));
        return op->err;
    }

    // Whether the entry of `loc` is in the index.
    bool recorded(const qox_stor_obj_loc& loc) {
        auto op = run([this, loc](qox_stor_req* req) {
            uint8_t id[16];
            qox_stor_gc_make_id(&loc, id);
            int r = qox_stor_gc_lookup_id(&gc_, req, id);
            // An absent entry is an expected result, so it ends the request with that code and
            // returns 0. Any other error also makes recorded() return false.
            if (r == QOX_STOR_FAILED && req->ctx.error == QOX_ERR_NOT_FOUND) {
                qox_stor_req_set_err(req, QOX_ERR_NOT_FOUND);
                return 0;
            }
            return r;
        });
        EXPECT_TRUE(finished(op));
        return op->err == 0;
    }

    // ---- the object server's local request (stand-in factory) ----

    static qox_stor_req* factory(qox_stor_gc*, uint8_t* image) {
        Gc* t = self;
        // Copied when the request is created, so tests can inspect the message after the request
        // has ended.
        t->images_.emplace_back(image, image + QOX_GC_OBJ_MSG_SIZE);
        auto op = std::make_shared<TestOp>();
        // Fixed at creation; changing local_answer_ later affects only requests created after
        // that.
        uint32_t answer = t->local_answer_;
        op->body = [t, answer, image](qox_stor_req* req) {
            if (answer) {
                qox_stor_req_set_err(req, answer);
                return 0;
            }
            // Drops the reference and, in the same transaction, the GC id.
            int r = qox_stor_gc_drop_id(&t->gc_, req, image + QOX_GC_OBJ_OFF_GC_ID);
            // A failed drop is cleared from the context and reported as 0, so the request still
            // commits. Passed on, it would make op_handler end the request with an error.
            return r == QOX_STOR_FAILED ? (qox_stor_clnt_set_running(&req->ctx), 0) : r;
        };
        qox_stor_req* req = t->make_req(op, image);
        req->complete_hook = nullptr;   // the collector sets its own
        t->local_ops_.push_back(op);
        return req;
    }

    // The collector has nothing due: no pass running, nothing in flight, its
    // scan timer idle or set for later (loop thread).
    bool settled_now() {
        // A pending timer whose expiry has been reached still counts as work to do, because its
        // pass has not started yet. With an empty index the timer is not pending at all.
        return gc_.scan_state == 0 && gc_.in_flight == 0 &&
               (!timer_pending(&gc_.scan_timer) || gc_.scan_timer.expires_us > get_abs_time_us());
    }

    // Advance the test clock in steps of the scan period, letting what
    // became due run at each.
    void advance(uint64_t us) {
        while (us > 0) {
            // For 3 s the steps are 2 s and 1 s. Jumping the whole way at once would merge many
            // passes into one and hide at which time an entry became due.
            uint64_t step = std::min<uint64_t>(us, 2 * kSec);
            qox_clock_advance_us(step);
            us -= step;
            EXPECT_TRUE(loop_->wait([&] { return settled_now(); }));
        }
    }

    bool idle() {
        // Unlike settled_now, this ignores the scan timer, so it also holds when a retry is
        // already due.
        return loop_->wait([&] { return gc_.scan_state == 0 && gc_.in_flight == 0; });
    }

    static qox_stor_obj_loc loc_of(uint64_t ref, uint8_t fill) {
        qox_stor_obj_loc l;
        // The fill goes in first and the reference then overwrites the first 8 bytes. Bytes from 8
        // on serve as the object id, so a different fill gives a different object and a different
        // collector id.
        memset(l.b, fill, sizeof(l.b));
        qox_put_le64(l.b, ref);
        return l;
    }

    static Gc* self;
    jt::TempDir dir_;
    std::unique_ptr<jt::Loop> loop_;
    std::unique_ptr<bt::Stor> stor_;
    qox_stor_service svc_{};
    qox_rpc_engine eng_{};
    qox_rpc* peer_ = nullptr;
    qox_stor_fw fw_{};
    qox_stor_gc gc_{};
    uint64_t start_us_ = 0;
    // The answers are codes for the peer: 0 confirms, kHold withholds the reply, and other values
    // are sent as errors. For local_answer_, 0 makes the local request really drop the entry.
    uint32_t ns_answer_ = 0;
    uint32_t os_answer_ = 0;
    uint32_t local_answer_ = 0;
    std::vector<PeerMsg> received_;
    std::vector<std::pair<qox_rpc_conn*, qox_msg*>> held_;
    std::vector<std::vector<uint8_t>> images_;
    std::vector<std::shared_ptr<TestOp>> ops_;
    std::vector<std::shared_ptr<TestOp>> local_ops_;
};

Gc* Gc::self = nullptr;

TEST_F(Gc, ADroppedReferenceGoesToTheObjectServerAtOnceAndLeavesOnlyWhenConfirmed) {
    struct Case {
        uint32_t answer;
        bool stays;
    } cases[] = {{0, false}, {QOX_ERR_NOT_FOUND, false}, {QOX_ERR_TRY_LATER, true}};
    uint8_t fill = 1;
    for (const Case& c : cases) {
        os_answer_ = c.answer;
        size_t before = count(QOX_STOR_OBJ_REQ);
        // Each case gets its own fill and so its own entry. The refused one is the third, with
        // fill 3, which is the location looked up after the retry.
        qox_stor_obj_loc loc = loc_of(0x77, fill++);
        ASSERT_EQ(add(QOX_GC_OBJ_DEL, loc), 0u);
        // No clock movement: the add starts a pass at once.
        ASSERT_TRUE(loop_->wait([&] { return count_now(QOX_STOR_OBJ_REQ) > before; })) << c.answer;
        ASSERT_TRUE(idle());
        EXPECT_EQ(recorded(loc), c.stays) << c.answer;

        PeerMsg m = last(QOX_STOR_OBJ_REQ);
        ASSERT_EQ(m.bytes.size(), size_t{QOX_GC_OBJ_MSG_SIZE});
        uint8_t id[16];
        qox_stor_gc_make_id(&loc, id);
        EXPECT_EQ(qox_stor_hdr_dest(m.bytes.data()), kOs);
        EXPECT_EQ(memcmp(m.bytes.data() + QOX_GC_OBJ_OFF_LOC, loc.b, 72), 0);
        EXPECT_EQ(qox_get_le32(m.bytes.data() + QOX_GC_OBJ_OFF_OP), 3u);
        EXPECT_EQ(qox_get_le32(m.bytes.data() + QOX_GC_OBJ_OFF_FLAGS), 0x200004u);
        EXPECT_EQ(memcmp(m.bytes.data() + QOX_GC_OBJ_OFF_GC_ID, id, 16), 0);
    }
    // The refused one is tried again by the next pass.
    size_t before = count(QOX_STOR_OBJ_REQ);
    os_answer_ = 0;
    // Moves past the next scan, 2 s being the period, so the entry that was kept is sent again.
    advance(3 * kSec);
    EXPECT_TRUE(loop_->wait([&] { return count_now(QOX_STOR_OBJ_REQ) > before; }));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(recorded(loc_of(0x77, 3)));
    bool empty = false;
    loop_->run([&] { empty = gc_.scan_state == 0 && !timer_pending(&gc_.scan_timer); });
    EXPECT_TRUE(empty) << "an empty index leaves the collector idle";
}

TEST_F(Gc, ANewObjectIsVerifiedWithTheNameServerOnlyFortySecondsAfterItsCreation) {
    const std::string name = "bkt/dir/obj";
    qox_stor_obj_loc loc = loc_of(0x55, 0xab);
    // The prefix length 8 covers "bkt/dir/" of the 11-byte name.
    ASSERT_EQ(add(QOX_GC_OBJ_REF, loc, name, 8), 0u);
    // Passes run during these 38 s but must leave the entry alone. The next 6 s bring its age to
    // 44 s, past the limit by more than one scan period.
    advance(38 * kSec);
    EXPECT_EQ(count(QOX_STOR_NAME_REQ), 0u);
    advance(6 * kSec);
    ASSERT_TRUE(loop_->wait([&] { return count_now(QOX_STOR_NAME_REQ) == 1; }));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(recorded(loc)) << "the name server's 0 confirms the reference";

    PeerMsg m = last(QOX_STOR_NAME_REQ);
    ASSERT_EQ(m.bytes.size(), QOX_GC_NAME_MSG_HEAD + name.size());
    const uint8_t* p = m.bytes.data();
    EXPECT_EQ(qox_stor_hdr_dest(p), kNs);
    EXPECT_EQ(qox_get_le32(p + QOX_GC_NAME_OFF_OP), 5u);
    EXPECT_EQ(qox_get_le32(p + QOX_GC_NAME_OFF_FLAGS), 0x200000u);
    qox_stor_name_desc d;
    qox_stor_name_desc_decode(p + QOX_GC_NAME_OFF_DESC, &d);
    EXPECT_EQ(d.len, name.size());
    EXPECT_EQ(d.prefix_len, 8u);
    // The name starts at offset 312 of the message and its 11 bytes fill 312 to 322.
    EXPECT_EQ(d.off, 312u);
    EXPECT_EQ(memcmp(p + QOX_GC_NAME_OFF_LOC, loc.b, 72), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 312), name.size()), name);
}

TEST_F(Gc, WithoutANameTheObjectServerDropsItsOwnReferenceUnlessTheObjectIsHot) {
    ns_answer_ = QOX_ERR_NOT_FOUND;
    advance(40 * kSec);   // past the collector's first 40 s, when everything is hot
    qox_stor_obj_loc hot = loc_of(1, 0x11);
    // The mark is keyed by the object id, which starts at byte 8 of the location, after the
    // reference.
    loop_->run([&] { qox_stor_gc_hot_item(&gc_, reinterpret_cast<const qox_stor_obj_id*>(hot.b + 8)); });
    ASSERT_EQ(add(QOX_GC_OBJ_REF, hot, "a/x", 2), 0u);
    qox_stor_obj_loc drops_itself = loc_of(2, 0x22);
    ASSERT_EQ(add(QOX_GC_OBJ_REF, drops_itself, "a/y", 2), 0u);
    // Both entries are now 44 s old and due, so the hot mark is the only reason for treating them
    // differently.
    advance(44 * kSec);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(recorded(drops_itself));
    ASSERT_EQ(images_.size(), 1u) << "no local request for a hot object";
    const uint8_t* img = images_[0].data();
    uint8_t id[16];
    qox_stor_gc_make_id(&drops_itself, id);
    EXPECT_EQ(qox_stor_hdr_type(img), uint32_t{QOX_STOR_OBJ_REQ});
    EXPECT_EQ(qox_stor_hdr_dest(img), kSelf);
    EXPECT_EQ(memcmp(img + QOX_GC_OBJ_OFF_LOC, drops_itself.b, 72), 0);
    EXPECT_EQ(qox_get_le32(img + QOX_GC_OBJ_OFF_OP), 3u);
    // The flags differ from the 0x200004 of the message sent to the object server for a dropped
    // reference, although the operation number is the same.
    EXPECT_EQ(qox_get_le32(img + QOX_GC_OBJ_OFF_FLAGS), 0x108004u);
    EXPECT_EQ(memcmp(img + QOX_GC_OBJ_OFF_GC_ID, id, 16), 0);
    EXPECT_TRUE(recorded(hot)) << "a hot object is left for a later pass";

    // The hot mark fades after two ageing periods; the local request that
    // finds the reference gone (8) makes the collector drop the entry.
    local_answer_ = QOX_ERR_NOT_FOUND;
    // The mark was set 44 s earlier, so it is 126 s old at the end of this step.
    advance(82 * kSec);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(recorded(hot));
    // One local request for each object in total: the hot one got its request only after its mark
    // had faded.
    EXPECT_EQ(images_.size(), 2u);
}

TEST_F(Gc, EntriesOfAnEarlierRunWaitFortySecondsFromTheCollectorsStart) {
    // An entry of an earlier storage epoch: its arrival time belongs to
    // another run of the clock.
    ASSERT_EQ(add(QOX_GC_OBJ_REF, loc_of(3, 0x33), "a/old", 2, qox_stor_bts_epoch(&stor_->s) - 1), 0u);
    advance(30 * kSec);
    // The collector starts again (as after a restart) with the entry in its index.
    loop_->run([&] {
        // Ending and starting happen in one step on the loop, so no pass can run in between. The
        // entry stays in the index, and the new start time is 30 s into the test.
        qox_stor_gc_fini(&gc_);
        qox_stor_gc_init(&gc_, &fw_, &stor_->s, qox_stor_bts_index(&stor_->s, 0), factory);
    });
    advance(14 * kSec);   // 44 s after the entry's arrival, 14 s after the start
    EXPECT_EQ(count(QOX_STOR_NAME_REQ), 0u);
    advance(28 * kSec);   // 42 s after the start
    ASSERT_TRUE(loop_->wait([&] { return count_now(QOX_STOR_NAME_REQ) == 1; }));
    PeerMsg m = last(QOX_STOR_NAME_REQ);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.bytes.data() + 312), 5), "a/old");
}

TEST_F(Gc, ARequestForAnIdInFlightWaitsForItsEntry) {
    // With the object server silent, the entry's id stays in flight for as long as the test needs
    // it.
    os_answer_ = kHold;
    qox_stor_obj_loc loc = loc_of(4, 0x44);
    ASSERT_EQ(add(QOX_GC_OBJ_DEL, loc), 0u);
    ASSERT_TRUE(loop_->wait([&] { return held_.size() == 1; }));
    uint8_t id[16];
    qox_stor_gc_make_id(&loc, id);
    int pending = 0, chk = 0;
    qox_stor_obj_loc other = loc_of(5, 0x45);
    loop_->run([&] {
        pending = qox_stor_gc_is_pending(&gc_, id);
        chk = qox_stor_gc_chk_pending(&gc_, id, &other);   // another location: logged, still pending
    });
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(chk, 1);

    // The lambda refers to id on this stack frame, so the request has to end before the test
    // returns.
    auto op = run([&](qox_stor_req* req) { return qox_stor_gc_prepare(&gc_, req, id); });
    EXPECT_FALSE(op->done);
    release_held(QOX_ERR_TRY_LATER);   // the entry stays: the woken request finds it
    ASSERT_TRUE(finished(op));
    // The refusal kept the entry, so the woken prepare finds the id taken. A confirmation would
    // have removed it.
    EXPECT_EQ(op->err, uint32_t{QOX_ERR_EXISTS});
}

TEST_F(Gc, ADropMessageRemovesTheIdsItNames) {
    qox_stor_obj_loc a = loc_of(6, 0x61), b = loc_of(7, 0x62), absent = loc_of(8, 0x63);
    ASSERT_EQ(add(QOX_GC_OBJ_REF, a, "d/a", 2), 0u);
    ASSERT_EQ(add(QOX_GC_OBJ_REF, b, "d/b", 2), 0u);

    auto drop = [&](std::vector<qox_stor_obj_loc> locs, uint32_t declared) {
        auto op = std::make_shared<TestOp>();
        // The length follows the ids really present, while declared is written separately, so the
        // two can disagree. The ids have to fit into the op's fixed header buffer.
        uint32_t len = QOX_GC_DROP_OFF_IDS + 16 * static_cast<uint32_t>(locs.size());
        qox_stor_hdr_init(op->hdr, len, QOX_STOR_GC_DROP_REQ, kSelf);
        // Stamped here because make_req leaves a header that it is given untouched.
        qox_stor_hdr_stamp(op->hdr, qox_stor_bts_epoch(&stor_->s));
        qox_put_le32(op->hdr + QOX_GC_DROP_OFF_COUNT, declared);
        for (size_t i = 0; i < locs.size(); i++) qox_stor_gc_make_id(&locs[i], op->hdr + QOX_GC_DROP_OFF_IDS + 16 * i);
        op->body = [this](qox_stor_req* req) { return qox_stor_gc_drop(&gc_, req); };
        loop_->run([&] { qox_stor_req_process(make_req(op, op->hdr)); });
        EXPECT_TRUE(finished(op));
        return op->err;
    };
    EXPECT_EQ(drop({}, 0), uint32_t{QOX_ERR_PROTO});
    EXPECT_EQ(drop({a}, 2), uint32_t{QOX_ERR_PROTO}) << "declares more ids than it holds";
    // The absent id stands between the two recorded ones, so this also shows that an unknown id
    // does not stop the ids after it from being removed.
    EXPECT_EQ(drop({a, absent, b}, 3), 0u);
    EXPECT_FALSE(recorded(a));
    EXPECT_FALSE(recorded(b));
}

TEST_F(Gc, APassActsOnlyOnDurableEntriesAndSkipsDamagedOnes) {
    // An entry left dirty in the open commit, and a record too short to be
    // an entry.
    qox_stor_obj_loc loc = loc_of(9, 0x99);
    uint64_t added_sn = 0;
    // All of this runs in one step on the loop, so no pass can see the entries before the request
    // lets go of them.
    loop_->run([&] {
        auto op = std::make_shared<TestOp>();
        qox_stor_req* req = make_req(op);
        uint8_t id[16];
        qox_stor_gc_make_id(&loc, id);
        uint8_t bad_key[16];
        memset(bad_key, 0xee, sizeof(bad_key));
        qox_btree* t = qox_stor_bts_index(&stor_->s, 0);
        uint8_t* rec = qox_btree_insert_vkey(t, &req->ctx, bad_key, 16, 50);
        ASSERT_NE(rec, nullptr);
        memset(qox_btree_vrec_val(rec), 0, 50);
        // The operation field is a valid deletion, which leaves the 50-byte length as what marks
        // the record as damaged.
        qox_put_le32(qox_btree_vrec_val(rec), QOX_GC_OBJ_DEL);
        ASSERT_EQ(qox_stor_gc_prepare(&gc_, req, id), 0);
        ASSERT_EQ(qox_stor_gc_add(&gc_, req, id, QOX_GC_OBJ_DEL, &loc, nullptr, nullptr), 0);
        // The number of the commit that holds the change. It must still be ahead of the durable
        // one, or the comparison after the send would prove nothing.
        added_sn = req->ctx.dirty_sn;
        ASSERT_GT(added_sn, stor_->s.cache.cq.durable_sn);
        // The request is released without being committed through op_handler, so its claim on the
        // dirty data is given up first. The change itself stays in the storage's open commit.
        qox_stor_clnt_data_ignore_dirty(&req->ctx);
        qox_stor_req_put(req);
    });
    ASSERT_TRUE(loop_->wait([&] { return count_now(QOX_STOR_OBJ_REQ) == 1; }));
    // The peer noted the durable number when the message arrived, so this shows that the entry was
    // on disk before the collector acted on it.
    EXPECT_GE(last(QOX_STOR_OBJ_REQ).durable_sn, added_sn);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(recorded(loc));
    uint64_t damaged = 0;
    loop_->run([&] { damaged = gc_.damaged; });
    // A lower bound, as more than one pass may come across the record.
    EXPECT_GE(damaged, 1u);
    EXPECT_EQ(count(QOX_STOR_OBJ_REQ), 1u) << "the damaged record is never acted on";
}

TEST_F(Gc, AStoppedCollectorLeavesEntriesInFlightForTheNextRun) {
    os_answer_ = kHold;
    qox_stor_obj_loc loc = loc_of(10, 0xa0);
    ASSERT_EQ(add(QOX_GC_OBJ_DEL, loc), 0u);
    ASSERT_TRUE(loop_->wait([&] { return held_.size() == 1; }));
    uint8_t id[16];
    qox_stor_gc_make_id(&loc, id);
    auto waiting = run([&](qox_stor_req* req) { return qox_stor_gc_prepare(&gc_, req, id); });
    // TearDown ends the collector a second time, so qox_stor_gc_fini has to tolerate being
    // repeated.
    loop_->run([&] { qox_stor_gc_fini(&gc_); });   // the daemon shuts down
    ASSERT_TRUE(finished(waiting));
    EXPECT_EQ(waiting->err, uint32_t{QOX_ERR_TRY_LATER}) << "woken, to be retried by its client";
    release_held(0);   // the confirmation comes too late: nothing is changed any more
    // The count still drops after the collector has stopped, since an answer must end its request
    // even when it no longer changes the index.
    ASSERT_TRUE(loop_->wait([&] { return gc_.in_flight == 0; }));
    EXPECT_TRUE(recorded(loc));
}

TEST(GcId, AnAllZeroDigestBecomesTheIdWithOneInItsSecondWord) {
    uint8_t zero[16] = {}, id[16];
    qox_stor_gc_id_from_digest(zero, id);
    // Both words are checked, because the replacement differs from the digest only in the second
    // one.
    EXPECT_EQ(qox_get_le64(id), 0u);
    EXPECT_EQ(qox_get_le64(id + 8), 1u);
    qox_stor_obj_loc loc;
    memset(loc.b, 7, sizeof(loc.b));
    uint8_t md5[16];
    qox_md5(loc.b, sizeof(loc.b), md5);
    qox_stor_gc_make_id(&loc, id);
    // Any other digest is used unchanged: the id is the MD5 of the whole location, reference
    // included.
    EXPECT_EQ(memcmp(id, md5, 16), 0);
}

}  // namespace
