// The client API's name-side operations against two real name servers that
// split the tag space, behind the stand-in agent: put of names, query,
// update_name, listings, deletes (also leased), retries and cancellation.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_api_msg.h"
#include "quarn_api_test_util.h"
#include "qox_quarn/stor_err.h"

namespace {

using namespace qapi;

class ApiNames : public ::testing::Test {
protected:
    void SetUp() override {
        ns1_.create();
        ns2_.create();
        ns1_.start();
        ns2_.start();
        api_ = std::make_unique<Api>();
        ASSERT_TRUE(eventually([&] { return api_->ready(); })) << "API never became ready";
    }
    void TearDown() override { api_.reset(); }

    Result put(const std::string& name, const std::string& data = "", uint8_t flags = QUARN_PUT_NAME) {
        return api_->run(QUARN_OP_PUT, [&](quarn_op* op) {
            quarn_put_args* p = &op->args->put;
            p->name = put_name(op, name, 0, quarn_api_mk_epoch(op->api));
            memcpy(op->payload + 2048, data.data(), data.size());
            p->name_data = {2048, static_cast<uint32_t>(data.size())};
            p->flags = flags;
        });
    }
    Result query(const std::string& name) {
        return api_->run(QUARN_OP_QUERY, [&](quarn_op* op) {
            op->args->query.name = put_name(op, name);
            op->args->query.flags = QUARN_QUERY_NAME | QUARN_QUERY_OBJ;
        });
    }
    Result del(const std::string& name, uint8_t flags = 0) {
        return api_->run(QUARN_OP_DELETE, [&](quarn_op* op) {
            op->args->del.name = put_name(op, name);
            op->args->del.flags = flags;
        });
    }
    Result list(const std::string& dir, uint32_t max = 0, const std::string& delim = "") {
        return api_->run(QUARN_OP_RDDIR, [&](quarn_op* op) {
            quarn_rddir_args* a = &op->args->rddir;
            memcpy(op->payload, dir.data(), dir.size());
            a->marker = {0, static_cast<uint16_t>(dir.size()), 0};
            a->prefix = {0, static_cast<uint32_t>(dir.size())};
            a->max_items = max;
            a->flags = QUARN_RDDIR_PREFIX;
            if (!delim.empty()) {
                snprintf(a->delim, sizeof a->delim, "%s", delim.c_str());
                a->flags |= QUARN_RDDIR_DELIM;
            }
        });
    }
    static std::string data_of(const Result& r) {
        return std::string(reinterpret_cast<const char*>(r.reply.data() + r.args.query.name_data.off),
                           r.args.query.name_data.len);
    }

    Sysroot sys_;
    StandInAgent agent_{sys_};
    Server ns1_{sys_, agent_, "ns/quarnns", kNs1, 0, 0x7fffffff};
    Server ns2_{sys_, agent_, "ns/quarnns", kNs2, 0x80000000, 0xffffffff};
    std::unique_ptr<Api> api_;
};

TEST_F(ApiNames, PutQueryUpdateDelete) {
    Result r = put("d/a", "hello");
    ASSERT_EQ(r.state, 0) << r.err;
    const uint64_t epoch = qox_get_le64(r.args.put.record + QREC_OFF_EPOCH);
    EXPECT_NE(epoch, 0u);
    EXPECT_NE(qox_get_le64(r.args.put.record + QREC_OFF_SN), 0u);   // the record as stored

    r = query("d/a");
    ASSERT_EQ(r.state, 0) << r.err;
    EXPECT_EQ(data_of(r), "hello");
    EXPECT_EQ(qox_get_le64(r.args.query.record + QREC_OFF_EPOCH), epoch);
    EXPECT_EQ(r.args.query.obj_meta.len, 0u);   // no object reference: no object lookup

    // update_name: new data and a new epoch, tied to the current one.
    r = api_->run(QUARN_OP_UPDATE_NAME, [&](quarn_op* op) {
        quarn_update_name_args* u = &op->args->update_name;
        u->name = put_name(op, "d/a", 0, epoch);
        qox_put_le64(u->record + QREC_OFF_EPOCH, quarn_api_mk_another_epoch(op->api, epoch));
        memcpy(op->payload + 100, "world!", 6);
        u->data = {100, 6};
        u->flags = 0x1;
    });
    ASSERT_EQ(r.state, 0) << r.err;
    r = query("d/a");
    ASSERT_EQ(r.state, 0) << r.err;
    EXPECT_EQ(data_of(r), "world!");
    EXPECT_NE(qox_get_le64(r.args.query.record + QREC_OFF_EPOCH), epoch);

    // Delete, then the name is gone; a first-attempt delete of a missing
    // name fails with 8.
    r = del("d/a");
    EXPECT_EQ(r.state, 0) << r.err;
    r = query("d/a");
    EXPECT_EQ(r.state, -1);
    EXPECT_EQ(r.err, QOX_ERR_NOT_FOUND);
    r = del("d/a");
    EXPECT_EQ(r.state, -1);
    EXPECT_EQ(r.err, QOX_ERR_NOT_FOUND);
}

TEST_F(ApiNames, ListingsAcrossPartitions) {
    // Directories whose prefixes hash to different name servers.
    std::vector<std::string> dirs = {"alpha/", "beta/", "gamma/", "delta/", "eps/", "zeta/"};
    for (auto& d : dirs)
        for (int i = 0; i < 7; i++) ASSERT_EQ(put(d + "n" + std::to_string(i)).state, 0);
    ASSERT_EQ(put("alpha/sub/x").state, 0);

    for (auto& d : dirs) {
        Result r = list(d);
        ASSERT_EQ(r.state, 0) << d << " " << r.err;
        std::vector<std::string> want;
        for (int i = 0; i < 7; i++) want.push_back(d + "n" + std::to_string(i));
        EXPECT_EQ(r.items, want) << d;
        EXPECT_EQ(r.args.rddir.delivered, 7u);
    }
    Result r = list("alpha/", 3);
    ASSERT_EQ(r.state, 0);
    EXPECT_EQ(r.args.rddir.delivered, 3u);
    EXPECT_EQ(r.items.size(), 3u);

    // An empty directory: no page, success.
    r = list("nothing/");
    EXPECT_EQ(r.state, 0);
    EXPECT_EQ(r.pages, 0u);
}

TEST_F(ApiNames, LeasedDirectoryDelete) {
    ASSERT_EQ(put("top/").state, 0);
    ASSERT_EQ(put("top/x").state, 0);
    // The directory holds a name: 26, and the lease is put back (a second
    // attempt can take it again).
    // A fresh name server grants no lease for a quiet period (81).
    ASSERT_TRUE(eventually([&] { return del("top/", QUARN_DELETE_DIR | QUARN_DELETE_LEASED).err != QOX_ERR_LEASE_TIMEOUT; }));
    for (int i = 0; i < 2; i++) {
        Result r = del("top/", QUARN_DELETE_DIR | QUARN_DELETE_LEASED);
        EXPECT_EQ(r.state, -1);
        EXPECT_EQ(r.err, QOX_ERR_DIR_NOT_EMPTY);
    }
    ASSERT_EQ(del("top/x").state, 0);
    Result r = del("top/", QUARN_DELETE_DIR | QUARN_DELETE_LEASED);
    EXPECT_EQ(r.state, 0) << r.err;
    EXPECT_EQ(query("top/").err, QOX_ERR_NOT_FOUND);
}

TEST_F(ApiNames, RetriesFollowPartitionChangesAndCancelEnds) {
    ASSERT_EQ(put("r/one", "1").state, 0);
    uint64_t owner = 0;
    auto owner_of_r = [&] {
        uint64_t d = 0;
        api_->on_loop([&] {
            static const char n[] = "r/";
            qox_stor_name_desc desc{2, 2, 0};
            d = qox_stor_name_svc_id(&api_->api()->fw, reinterpret_cast<const uint8_t*>(n), &desc);
        });
        return d;
    };
    owner = owner_of_r();
    ASSERT_NE(owner, 0u);
    const uint64_t lo = owner == kNs1 ? 0 : 0x80000000, hi = owner == kNs1 ? 0x7fffffff : 0xffffffff;

    // No server holds the tag of "r/" for a while: the query is answered 9
    // and retried until the partition is back.
    agent_.add_service(owner, lo, lo);
    ASSERT_TRUE(eventually([&] { return owner_of_r() == 0; }));
    std::promise<Result> got;
    std::thread t([&] { got.set_value(query("r/one")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    agent_.add_service(owner, lo, hi);
    t.join();
    Result r = got.get_future().get();
    EXPECT_EQ(r.state, 0) << r.err;
    EXPECT_EQ(data_of(r), "1");

    // Again without a server: a cancelled op ends with 18 at its next retry.
    agent_.add_service(owner, lo, lo);
    ASSERT_TRUE(eventually([&] { return owner_of_r() == 0; }));
    std::atomic<quarn_op*> op{nullptr};
    std::thread c([&] {
        eventually([&] { return op.load() != nullptr; });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        api_->on_loop([&] { quarn_op_cancel(op.load()); });
    });
    r = api_->run(QUARN_OP_QUERY, [&](quarn_op* o) {
        o->args->query.name = put_name(o, "r/one");
        o->args->query.flags = QUARN_QUERY_NAME;
        op = o;
    });
    c.join();
    EXPECT_EQ(r.state, -1);
    EXPECT_EQ(r.err, QOX_ERR_CANCELLED);
}

}  // namespace
