// The account tasks against two real name servers and an object server
// behind the stand-in agent: users and key pairs, the gateway's lookups,
// deleting users and buckets, re-owning a bucket, listing many buckets, and
// no secret in any log.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "s3_admin_test_util.h"
#include "s3_object_record.h"

namespace {

using namespace s3admin_test;

class AdminTasks : public ::testing::Test {
protected:
    explicit AdminTasks(int level = 5) : cluster_(level) {}
    void SetUp() override {
        cluster_.start();
        if (HasFatalFailure()) return;
        api_ = std::make_unique<Api>();
        ASSERT_TRUE(eventually([&] { return api_->ready(); })) << "API never became ready";
    }
    void TearDown() override {
        s3_admin_set_user_id_source(nullptr);
        api_.reset();
        if (HasFailure()) printf("%s\n", cluster_.logs().c_str());
    }

    // create-user with generated credentials; the context.
    Ctx create_user(const std::string& email) {
        Ctx c = new_ctx(*api_);
        snprintf(c->email, sizeof c->email, "%s", email.c_str());
        c->flags = S3_ADMIN_GENERATE;
        EXPECT_EQ(run_task(*api_, "create-user", c.get()), 0) << email;
        return c;
    }
    Ctx user_info(const std::string& id, const std::string& email = "") {
        Ctx c = new_ctx(*api_);
        snprintf(c->user_id, sizeof c->user_id, "%s", id.c_str());
        snprintf(c->email, sizeof c->email, "%s", email.c_str());
        run_task(*api_, "query-user-info", c.get());
        return c;
    }
    Result raw(const char* name, s3_name_len n) { return query(*api_, std::string(name, n.len), n.prefix_len); }
    Result raw_user(const std::string& id) {
        char name[S3_NAME_BUF];
        return raw(name, s3_user_name(id.c_str(), name));
    }

    Cluster cluster_;
    std::unique_ptr<Api> api_;
};

std::string g_forced_id;
int forced_then_random(char out[17]) {
    if (!g_forced_id.empty()) {
        snprintf(out, 17, "%s", g_forced_id.c_str());
        g_forced_id.clear();
        return 0;
    }
    return s3_generate_user_id(out);
}

TEST_F(AdminTasks, UsersAndKeyPairs) {
    // Generated credentials: an id of 16 digits starting at 8, a key id that
    // starts with it, a 40-character secret; the three records exist.
    Ctx a = create_user("alice@example.com");
    const std::string alice = a->user_id;
    ASSERT_EQ(alice.size(), 16u);
    EXPECT_GE(alice[0], '8');
    EXPECT_EQ(std::string(a->access_key, 16), alice);
    EXPECT_EQ(strlen(a->access_key), 20u);
    EXPECT_EQ(strlen(a->secret_key), 40u);
    {
        Ctx q = user_info("", "alice@example.com");
        ASSERT_EQ(q->error, 0);
        EXPECT_EQ(std::string(q->user_id), alice);
        EXPECT_EQ(q->user.key_count, 1u);
        EXPECT_STREQ(q->user.keys[0].access_key, a->access_key);
        EXPECT_STREQ(q->user.keys[0].secret_key, a->secret_key);
        EXPECT_STREQ(q->email, "alice@example.com");
    }
    const uint64_t alice_epoch = qox_get_le64(raw_user(alice).args.query.record + QREC_OFF_EPOCH);

    // A drawn id that exists is drawn again; the existing user is untouched.
    s3_admin_set_user_id_source(forced_then_random);
    g_forced_id = alice;
    Ctx b = create_user("bob@example.com");
    const std::string bob = b->user_id;
    EXPECT_NE(bob, alice);
    EXPECT_EQ(std::string(b->access_key, 16), bob);
    EXPECT_EQ(qox_get_le64(raw_user(alice).args.query.record + QREC_OFF_EPOCH), alice_epoch);
    EXPECT_STREQ(user_info(alice)->email, "alice@example.com");

    // A given id that exists ends with 70 and its message.
    {
        Ctx c = new_ctx(*api_);
        snprintf(c->user_id, sizeof c->user_id, "%s", alice.c_str());
        snprintf(c->access_key, sizeof c->access_key, "%s0000", alice.c_str());
        snprintf(c->secret_key, sizeof c->secret_key, "%s", std::string(40, 'S').c_str());
        snprintf(c->email, sizeof c->email, "mallory@example.com");
        testing::internal::CaptureStdout();
        EXPECT_EQ(run_task(*api_, "create-user", c.get()), QOX_ERR_EXISTS);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "User with specified user id already exists\n");
        EXPECT_EQ(qox_get_le64(raw_user(alice).args.query.record + QREC_OFF_EPOCH), alice_epoch);
    }

    // Two key pairs, then a third is refused with 30 and nothing is written.
    Ctx g = new_ctx(*api_);
    snprintf(g->email, sizeof g->email, "alice@example.com");
    ASSERT_EQ(run_task(*api_, "gen-access-key", g.get()), 0);
    EXPECT_EQ(std::string(g->access_key, 16), alice);
    EXPECT_STRNE(g->access_key, a->access_key);
    const std::string second_key = g->access_key, second_secret = g->secret_key;
    {
        Ctx q = user_info(alice);
        ASSERT_EQ(q->user.key_count, 2u);
        EXPECT_EQ(std::string(q->user.keys[1].access_key), second_key);
        EXPECT_EQ(std::string(q->user.keys[1].secret_key), second_secret);
    }
    const uint64_t two_pairs_epoch = qox_get_le64(raw_user(alice).args.query.record + QREC_OFF_EPOCH);
    Ctx g3 = new_ctx(*api_);
    snprintf(g3->user_id, sizeof g3->user_id, "%s", alice.c_str());
    EXPECT_EQ(run_task(*api_, "gen-access-key", g3.get()), QOX_ERR_INVAL);
    EXPECT_EQ(qox_get_le64(raw_user(alice).args.query.record + QREC_OFF_EPOCH), two_pairs_epoch);

    // Revoking the first of two moves the second down and zeroes its place.
    Ctx r = new_ctx(*api_);
    snprintf(r->user_id, sizeof r->user_id, "%s", alice.c_str());
    snprintf(r->access_key, sizeof r->access_key, "%s", a->access_key);
    ASSERT_EQ(run_task(*api_, "revoke-access-key", r.get()), 0);
    {
        Result rr = raw_user(alice);
        ASSERT_EQ(rr.state, 0);
        const std::string d = data_of(rr);
        ASSERT_EQ(d.size(), S3_USER_REC_SIZE);
        EXPECT_EQ(qox_get_le32(reinterpret_cast<const uint8_t*>(d.data()) + 268), 1u);
        EXPECT_EQ(d.substr(272, 20), second_key);
        EXPECT_EQ(d.substr(293, 40), second_secret);
        EXPECT_EQ(d.substr(336, 64), std::string(64, '\0'));
    }

    // query-users: both users by id, with their pairs.
    Ctx l = new_ctx(*api_);
    ASSERT_EQ(run_task(*api_, "query-users", l.get()), 0);
    ASSERT_EQ(l->users.count, 2u);
    std::vector<std::string> ids;
    for (rb_node* n = rb_first(&l->users.set); n; n = rb_next(n)) {
        auto* e = rb_entry(n, s3_user_list_entry, link);
        ids.push_back(e->id);
        if (e->id == alice) {
            EXPECT_STREQ(e->email, "alice@example.com");
            EXPECT_EQ(e->key_count, 1u);
            EXPECT_EQ(std::string(e->keys[0].access_key), second_key);
        } else {
            EXPECT_STREQ(e->email, "bob@example.com");
        }
    }
    std::vector<std::string> want{alice, bob};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);

    // Records shorter than their layout fail the reading step with 6.
    {
        char name[S3_NAME_BUF];
        const char* short_id = "00000000000000ba";
        ASSERT_TRUE(put_all(*api_, {rec(name, s3_user_name(short_id, name), "short", 5),
                                    rec(name, s3_email_name("short@example.com", name), "tiny", 4)})
                        .empty());
        EXPECT_EQ(user_info(short_id)->error, QOX_ERR_IO);
        EXPECT_EQ(user_info("", "short@example.com")->error, QOX_ERR_IO);
    }

    // An unknown user ends query-user-info with 8.
    EXPECT_EQ(user_info("0123456789abcdef")->error, QOX_ERR_NOT_FOUND);
    EXPECT_EQ(user_info("", "nobody@example.com")->error, QOX_ERR_NOT_FOUND);
}

TEST_F(AdminTasks, GatewayLookups) {
    Ctx a = create_user("carol@example.com");
    struct Got {
        std::promise<void> p;
        bool sync = false;
    };
    // Run a lookup on the loop; whether it answered before returning.
    auto lookup = [&](void (*fn)(s3_admin_ctx*, s3_admin_done_fn), s3_admin_ctx* c) {
        Got got;
        c->owner = reinterpret_cast<uintptr_t>(&got);
        bool returned = false;
        api_->on_loop([&] {
            fn(c, [](s3_admin_ctx* x) { reinterpret_cast<Got*>(static_cast<uintptr_t>(x->owner))->p.set_value(); });
            returned = true;
        });
        EXPECT_EQ(got.p.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return returned;
    };
    s3_admin_stats st{};

    Ctx k = new_ctx(*api_);
    k->stats = &st;
    snprintf(k->access_key, sizeof k->access_key, "%s", a->access_key);
    lookup(lookup_s3_user_by_access_key_id, k.get());
    ASSERT_EQ(k->error, 0);
    EXPECT_STREQ(k->user_id, a->user_id);
    EXPECT_STREQ(k->user.keys[0].secret_key, a->secret_key);
    EXPECT_STREQ(k->email, "carol@example.com");
    EXPECT_NE(k->user_epoch, 0u);
    EXPECT_EQ(st.bytes_sent, 13344u);
    EXPECT_EQ(st.bytes_received, 13344u);

    Ctx e = new_ctx(*api_);
    e->stats = &st;
    snprintf(e->email, sizeof e->email, "carol@example.com");
    lookup(lookup_s3_user_by_email, e.get());
    ASSERT_EQ(e->error, 0);
    EXPECT_STREQ(e->user_id, a->user_id);
    EXPECT_EQ(st.bytes_sent, 3 * 13344u);
    EXPECT_EQ(st.bytes_received, 3 * 13344u);

    // The anonymous user (no access key) answers at once, zeroed.
    Ctx anon = new_ctx(*api_);
    memset(&anon->user, 0x5a, sizeof anon->user);
    Got direct;
    anon->owner = reinterpret_cast<uintptr_t>(&direct);
    bool before_return = false;
    api_->on_loop([&] {
        lookup_s3_user_by_access_key_id(anon.get(), [](s3_admin_ctx* x) {
            reinterpret_cast<Got*>(static_cast<uintptr_t>(x->owner))->sync = true;
        });
        before_return = direct.sync;
    });
    EXPECT_TRUE(before_return);
    EXPECT_EQ(anon->error, 0);
    EXPECT_STREQ(anon->user_id, S3_ANONYMOUS_ID);
    s3_user zero{};
    EXPECT_EQ(memcmp(&anon->user, &zero, sizeof zero), 0);

    // Unknown users: 8, also for a key id whose first 16 characters are no id.
    for (const char* key : {"0123456789abcdef0000", "../../etc/passwd0000"}) {
        Ctx u = new_ctx(*api_);
        snprintf(u->access_key, sizeof u->access_key, "%s", key);
        lookup(lookup_s3_user_by_access_key_id, u.get());
        EXPECT_EQ(u->error, QOX_ERR_NOT_FOUND) << key;
    }
    Ctx ue = new_ctx(*api_);
    snprintf(ue->email, sizeof ue->email, "nobody@example.com");
    lookup(lookup_s3_user_by_email, ue.get());
    EXPECT_EQ(ue->error, QOX_ERR_NOT_FOUND);
}

TEST_F(AdminTasks, DeleteUser) {
    Ctx a = create_user("dave@example.com");
    const std::string id = a->user_id;
    ASSERT_TRUE(put_all(*api_, bucket_records("daves-bucket", id, "dave@example.com", 0x1111)).empty());

    // Owning a bucket: refused with 30 and its message; nothing deleted.
    Ctx d = new_ctx(*api_);
    snprintf(d->user_id, sizeof d->user_id, "%s", id.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_task(*api_, "delete-user", d.get()), QOX_ERR_INVAL);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Can't delete user that owns any buckets, delete user's buckets and retry this operation\n");
    EXPECT_EQ(user_info("", "dave@example.com")->error, 0);

    // Without the bucket: deleted by e-mail, every record gone.
    char name[S3_NAME_BUF];
    ASSERT_TRUE(delete_all(*api_, {rec(name, s3_user_bucket_link_name(id.c_str(), "daves-bucket", name))}).empty());
    Ctx d2 = new_ctx(*api_);
    snprintf(d2->email, sizeof d2->email, "dave@example.com");
    ASSERT_EQ(run_task(*api_, "delete-user", d2.get()), 0);
    EXPECT_EQ(raw_user(id).err, QOX_ERR_NOT_FOUND);
    EXPECT_EQ(raw(name, s3_email_name("dave@example.com", name)).err, QOX_ERR_NOT_FOUND);
    EXPECT_EQ(raw(name, s3_stat_entry_name(s3_user_stat_id(id.c_str()), name)).err, QOX_ERR_NOT_FOUND);

    // A user whose e-mail entry is already gone is still deleted.
    Ctx e = create_user("erin@example.com");
    const std::string eid = e->user_id;
    ASSERT_TRUE(delete_all(*api_, {rec(name, s3_email_name("erin@example.com", name))}).empty());
    Ctx d3 = new_ctx(*api_);
    snprintf(d3->user_id, sizeof d3->user_id, "%s", eid.c_str());
    EXPECT_EQ(run_task(*api_, "delete-user", d3.get()), 0);
    EXPECT_EQ(raw_user(eid).err, QOX_ERR_NOT_FOUND);
}

// An e-mail names one user: create-user refuses a taken one before it
// writes anything (and takes its records back when another creation took
// the e-mail meanwhile); delete-user deletes an e-mail entry only when it
// names the user deleted.
TEST_F(AdminTasks, EmailNamesOneUser) {
    Ctx a = create_user("judy@example.com");
    const std::string judy = a->user_id;
    char name[S3_NAME_BUF];
    const std::string given = "0123456789abcdef";
    auto email_owner = [&](const char* email) { return std::string(user_info("", email)->user_id); };
    auto capture = [](const std::function<int32_t()>& run, std::string* out) {
        testing::internal::CaptureStdout();
        const int32_t rc = run();
        fflush(stdout);
        *out = testing::internal::GetCapturedStdout();
        return rc;
    };

    // Generated and given credentials: refused with 70, nothing written.
    for (bool generate : {true, false}) {
        Ctx c = new_ctx(*api_);
        snprintf(c->email, sizeof c->email, "judy@example.com");
        if (generate) {
            c->flags = S3_ADMIN_GENERATE;
        } else {
            snprintf(c->user_id, sizeof c->user_id, "%s", given.c_str());
            snprintf(c->access_key, sizeof c->access_key, "%s0000", given.c_str());
            snprintf(c->secret_key, sizeof c->secret_key, "%s", std::string(40, 'S').c_str());
        }
        std::string out;
        EXPECT_EQ(capture([&] { return run_task(*api_, "create-user", c.get()); }, &out), QOX_ERR_EXISTS);
        EXPECT_EQ(out, "User with specified email already exists\n") << generate;
        Ctx l = new_ctx(*api_);
        ASSERT_EQ(run_task(*api_, "query-users", l.get()), 0);
        EXPECT_EQ(l->users.count, 1u) << generate;
        EXPECT_EQ(raw_user(given).err, QOX_ERR_NOT_FOUND);
        EXPECT_EQ(raw(name, s3_stat_entry_name(s3_user_stat_id(given.c_str()), name)).err, QOX_ERR_NOT_FOUND);
        EXPECT_EQ(email_owner("judy@example.com"), judy);
    }

    // A creation that passed the check while another took the e-mail: its
    // e-mail entry is refused and its user record and statistics entry go.
    {
        const gateway_task_step_fn late[] = {::create_stat_entry, ::create_user, ::create_email};
        gateway_task row = g_user_tasks[S3_TASK_CREATE_USER];
        row.chain = late;
        row.count = 3;
        Ctx c = new_ctx(*api_);
        snprintf(c->email, sizeof c->email, "judy@example.com");
        snprintf(c->user_id, sizeof c->user_id, "%s", given.c_str());
        snprintf(c->access_key, sizeof c->access_key, "%s0000", given.c_str());
        snprintf(c->secret_key, sizeof c->secret_key, "%s", std::string(40, 'S').c_str());
        std::promise<void> ended;
        c->owner = reinterpret_cast<uintptr_t>(&ended);
        std::string out;
        capture([&] {
            api_->on_loop([&] {
                start_cur_sub_task(s3_admin_task_new(&row, c.get(), [](s3_admin_ctx* x) {
                    reinterpret_cast<std::promise<void>*>(static_cast<uintptr_t>(x->owner))->set_value();
                }));
            });
            EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
            return c->error;
        }, &out);
        EXPECT_EQ(c->error, QOX_ERR_EXISTS);
        EXPECT_EQ(out, "User with specified email already exists\n");
        EXPECT_EQ(raw_user(given).err, QOX_ERR_NOT_FOUND);
        EXPECT_EQ(raw(name, s3_stat_entry_name(s3_user_stat_id(given.c_str()), name)).err, QOX_ERR_NOT_FOUND);
        EXPECT_EQ(email_owner("judy@example.com"), judy);
    }

    // An entry that names another user (left by an older tool, which let a
    // second user take the e-mail) stays when the first user is deleted.
    Ctx k = create_user("kim@example.com");
    const std::string kim = k->user_id;
    uint8_t er[S3_EMAIL_REC_SIZE];
    s3_email_record_encode(kim.c_str(), er);
    ASSERT_TRUE(put_all(*api_, {rec(name, s3_email_name("judy@example.com", name), er, sizeof er)}).empty());
    Ctx d = new_ctx(*api_);
    snprintf(d->user_id, sizeof d->user_id, "%s", judy.c_str());
    ASSERT_EQ(run_task(*api_, "delete-user", d.get()), 0);
    EXPECT_EQ(raw_user(judy).err, QOX_ERR_NOT_FOUND);
    EXPECT_EQ(email_owner("judy@example.com"), kim);
    EXPECT_EQ(email_owner("kim@example.com"), kim);

    // revoke-access-key of a key the user does not hold: 8, record kept.
    const uint64_t epoch = qox_get_le64(raw_user(kim).args.query.record + QREC_OFF_EPOCH);
    for (const std::string& key : {judy + "0000", kim + "ZZZZ"}) {
        Ctx r = new_ctx(*api_);
        snprintf(r->user_id, sizeof r->user_id, "%s", kim.c_str());
        snprintf(r->access_key, sizeof r->access_key, "%s", key.c_str());
        EXPECT_EQ(run_task(*api_, "revoke-access-key", r.get()), QOX_ERR_NOT_FOUND) << key;
    }
    EXPECT_EQ(qox_get_le64(raw_user(kim).args.query.record + QREC_OFF_EPOCH), epoch);
    Ctx q = user_info(kim);
    ASSERT_EQ(q->user.key_count, 1u);
    EXPECT_STREQ(q->user.keys[0].access_key, k->access_key);
}

TEST_F(AdminTasks, DeleteBucketInPasses) {
    Ctx a = create_user("frank@example.com");
    const std::string id = a->user_id;
    std::vector<Rec> recs = bucket_records("big", id, "frank@example.com", 0x2222);
    for (int i = 0; i < 250; i++) {
        char key[32];
        snprintf(key, sizeof key, "/b/big/object-%03d", i);
        recs.push_back(Rec{key, 7, "", 0, 100, 0x2222});
    }
    for (const char* up : {"0123456789abcdef", "fedcba9876543210"})
        for (auto& r : upload_records("big", "multi/part.bin", up, 150)) recs.push_back(r);
    // Another bucket whose name extends this one's is left alone.
    for (auto& r : bucket_records("big2", id, "frank@example.com", 0x3333)) recs.push_back(r);
    recs.push_back(Rec{"/b/big2/keep", 8, "x", 0});
    ASSERT_TRUE(put_all(*api_, recs).empty());

    // The bucket's size is what its objects count to its statistics id.
    Ctx q0 = new_ctx(*api_);
    snprintf(q0->bucket.name, sizeof q0->bucket.name, "big");
    ASSERT_EQ(run_task(*api_, "query-bucket-info", q0.get()), 0);
    EXPECT_EQ(q0->bucket.total_size, 250u * 100u);

    Ctx d = new_ctx(*api_);
    snprintf(d->bucket.name, sizeof d->bucket.name, "big");
    ASSERT_EQ(run_task(*api_, "delete-bucket", d.get()), 0);
    // Keys: 100, 100, 50, then an empty pass; each upload's parts: 100, 50,
    // then an empty pass.
    EXPECT_EQ(d->diag.passes, 4u + 3u + 3u);
    EXPECT_EQ(d->diag.max_pass_names, 100u);
    EXPECT_LE(d->diag.peak_pending, 100u);
    EXPECT_TRUE(list(*api_, "/b/big/").empty());
    EXPECT_TRUE(list(*api_, "/m/big/u/").empty());
    EXPECT_TRUE(list(*api_, "/m/big/p/multi/part.bin0123456789abcdef/").empty());
    EXPECT_TRUE(list(*api_, "/m/big/p/multi/part.binfedcba9876543210/").empty());
    char name[S3_NAME_BUF];
    EXPECT_EQ(raw(name, s3_stat_entry_name(0x2222, name)).err, QOX_ERR_NOT_FOUND);
    EXPECT_EQ(raw(name, s3_user_bucket_link_name(id.c_str(), "big", name)).err, QOX_ERR_NOT_FOUND);
    EXPECT_EQ(list(*api_, "/b/big2/"), (std::vector<std::string>{"/b/big2/", "/b/big2/keep"}));
    EXPECT_EQ(raw(name, s3_user_bucket_link_name(id.c_str(), "big2", name)).state, 0);

    // A bucket whose record is gone: deleting it succeeds, querying it is 8.
    Ctx d2 = new_ctx(*api_);
    snprintf(d2->bucket.name, sizeof d2->bucket.name, "big");
    EXPECT_EQ(run_task(*api_, "delete-bucket", d2.get()), 0);
    Ctx q = new_ctx(*api_);
    snprintf(q->bucket.name, sizeof q->bucket.name, "big");
    EXPECT_EQ(run_task(*api_, "query-bucket-info", q.get()), QOX_ERR_NOT_FOUND);
}

// A completed multipart upload leaves its parts under "/m/<bucket>/p/",
// named only by the object assembled from them: delete-bucket deletes them
// too, and the bucket's usage on the object servers drops to zero.
TEST_F(AdminTasks, DeleteBucketWithMultipartObjects) {
    Ctx a = create_user("lena@example.com");
    const std::string id = a->user_id;
    constexpr uint64_t kStat = 0x4444;
    std::vector<Rec> recs = bucket_records("mp", id, "lena@example.com", kStat);
    // More plain objects than one scan lists, ahead of the multipart ones.
    for (int i = 0; i < 130; i++) {
        char key[32];
        snprintf(key, sizeof key, "/b/mp/a-%03d", i);
        recs.push_back(Rec{key, 6, "", 0, 100, kStat});
    }
    struct Multipart {
        std::string key;
        std::string upload;     // 16 characters
        bool versioned;
    } objects[] = {
        {"big-1", "0123456789ABCDEF", false},
        {"dir/big-2", "FEDCBA9876543210", false},
        {"ver", "00000000AAAAAAAA", true},
    };
    for (const auto& m : objects) {
        std::string rec_bytes(S3_OBJECT_META_SIZE, '\0');
        auto* d = reinterpret_cast<uint8_t*>(rec_bytes.data());
        qox_put_le32(d + S3_OBJ_OFF_VERSION, 1);
        memcpy(d + S3_OBJ_OFF_UPLOAD_ID, (m.upload + std::string(64, 'C')).data(), 80);
        qox_put_le32(d + S3_OBJ_OFF_FLAGS, S3_OBJ_MULTIPART);
        std::string name = "/b/mp/" + m.key;
        if (m.versioned) name += std::string(1, '\0') + "FFFFFE0000000001";
        recs.push_back(Rec{name, 6, rec_bytes, m.versioned ? QUARN_NAME_VERSIONED : 0u});
        const std::string dir = "/m/mp/p/" + m.key + m.upload + "/";
        for (int p = 0; p < 3; p++)
            recs.push_back(Rec{dir + "000" + std::to_string(p), static_cast<uint16_t>(dir.size()), "part", 0, 1000, kStat});
    }
    ASSERT_TRUE(put_all(*api_, recs).empty());

    auto usage = [&] {
        Result r = api_->run(QUARN_OP_STAT, [&](quarn_op* op) {
            qox_put_le64(op->payload, kStat);
            op->args->stat.count = 1;
        });
        EXPECT_EQ(r.state, 0) << r.err;
        return r.reply.size() >= 16 ? qox_get_le64(r.reply.data() + 8) : ~0ull;
    };
    ASSERT_EQ(usage(), 130u * 100u + 9u * 1000u);

    Ctx d = new_ctx(*api_);
    snprintf(d->bucket.name, sizeof d->bucket.name, "mp");
    ASSERT_EQ(run_task(*api_, "delete-bucket", d.get()), 0);
    for (const auto& m : objects) EXPECT_TRUE(list(*api_, "/m/mp/p/" + m.key + m.upload + "/").empty()) << m.key;
    EXPECT_TRUE(list(*api_, "/b/mp/").empty());
    EXPECT_TRUE(eventually([&] { return usage() == 0; }, std::chrono::seconds(120))) << usage();
}

TEST_F(AdminTasks, BucketInfoAndNewOwner) {
    Ctx a = create_user("grace@example.com");
    Ctx b = create_user("heidi@example.com");
    const std::string old_id = a->user_id, new_id = b->user_id;
    ASSERT_TRUE(put_all(*api_, bucket_records("shared", old_id, "grace@example.com", 0x4444, 1700000000, 1)).empty());

    Ctx q = new_ctx(*api_);
    snprintf(q->bucket.name, sizeof q->bucket.name, "shared");
    ASSERT_EQ(run_task(*api_, "query-bucket-info", q.get()), 0);
    EXPECT_STREQ(q->bucket.owner_id_text, old_id.c_str());
    EXPECT_EQ(q->bucket.creation_time, 1700000000);
    EXPECT_EQ(q->bucket.versioning, 1u);
    EXPECT_EQ(q->bucket.stat_id, 0x4444u);
    EXPECT_EQ(q->bucket.total_size, 0u);
    EXPECT_EQ(q->acl.owner_rights, S3_PERM_FULL_CONTROL);
    char name[S3_NAME_BUF];
    const uint64_t epoch = qox_get_le64(raw(name, s3_bucket_name("shared", name)).args.query.record + QREC_OFF_EPOCH);

    // An unknown new owner: 8 before anything changes.
    Ctx c = new_ctx(*api_);
    snprintf(c->bucket.name, sizeof c->bucket.name, "shared");
    snprintf(c->email, sizeof c->email, "nobody@example.com");
    EXPECT_EQ(run_task(*api_, "change-bucket-owner", c.get()), QOX_ERR_NOT_FOUND);
    EXPECT_EQ(qox_get_le64(raw(name, s3_bucket_name("shared", name)).args.query.record + QREC_OFF_EPOCH), epoch);
    EXPECT_EQ(raw(name, s3_user_bucket_link_name(old_id.c_str(), "shared", name)).state, 0);

    // To heidi (by e-mail): the links move, the record names her and keeps
    // its creation time, versioning, statistics id and ACL.
    Ctx c2 = new_ctx(*api_);
    snprintf(c2->bucket.name, sizeof c2->bucket.name, "shared");
    snprintf(c2->email, sizeof c2->email, "heidi@example.com");
    ASSERT_EQ(run_task(*api_, "change-bucket-owner", c2.get()), 0);
    EXPECT_STREQ(c2->user_id, new_id.c_str());
    EXPECT_EQ(raw(name, s3_user_bucket_link_name(old_id.c_str(), "shared", name)).err, QOX_ERR_NOT_FOUND);
    EXPECT_EQ(raw(name, s3_user_bucket_link_name(new_id.c_str(), "shared", name)).state, 0);
    Ctx q2 = new_ctx(*api_);
    snprintf(q2->bucket.name, sizeof q2->bucket.name, "shared");
    ASSERT_EQ(run_task(*api_, "query-bucket-info", q2.get()), 0);
    EXPECT_STREQ(q2->bucket.owner_id_text, new_id.c_str());
    EXPECT_STREQ(q2->bucket.owner_email, "heidi@example.com");
    EXPECT_EQ(q2->bucket.creation_time, 1700000000);
    EXPECT_EQ(q2->bucket.versioning, 1u);
    EXPECT_EQ(q2->bucket.stat_id, 0x4444u);
    EXPECT_EQ(q2->acl.owner_rights, S3_PERM_FULL_CONTROL);

    // Back to grace by id while heidi's link is already gone: completes.
    ASSERT_TRUE(delete_all(*api_, {rec(name, s3_user_bucket_link_name(new_id.c_str(), "shared", name))}).empty());
    Ctx c3 = new_ctx(*api_);
    snprintf(c3->bucket.name, sizeof c3->bucket.name, "shared");
    snprintf(c3->user_id, sizeof c3->user_id, "%s", old_id.c_str());
    EXPECT_EQ(run_task(*api_, "change-bucket-owner", c3.get()), 0);
    EXPECT_EQ(raw(name, s3_user_bucket_link_name(old_id.c_str(), "shared", name)).state, 0);
}

TEST_F(AdminTasks, ListThousandBuckets) {
    constexpr int kUsers = 10, kPerUser = 100;
    std::vector<std::string> ids;
    std::vector<Rec> recs;
    for (int u = 0; u < kUsers; u++) {
        Ctx c = create_user("user" + std::to_string(u) + "@example.com");
        ids.push_back(c->user_id);
        for (int i = 0; i < kPerUser; i++) {
            char bucket[32];
            snprintf(bucket, sizeof bucket, "bucket-%02d-%03d", u, i);
            for (auto& r : bucket_records(bucket, ids.back(), "", 0x100000 + u * 1000 + i)) recs.push_back(r);
        }
    }
    // 150 more users without buckets: the per-user work of query-users and
    // list-all-buckets outnumbers the bound.
    for (int u = 0; u < 150; u++) {
        char id[17], name[S3_NAME_BUF], email[64];
        snprintf(id, sizeof id, "c%015x", u);
        snprintf(email, sizeof email, "extra%d@example.com", u);
        s3_user user;
        s3_user_init(&user, id, email, (std::string(id) + "XXXX").c_str(), std::string(40, 'q').c_str());
        uint8_t ur[S3_USER_REC_SIZE], er[S3_EMAIL_REC_SIZE];
        s3_user_encode(&user, ur);
        s3_email_record_encode(id, er);
        recs.push_back(rec(name, s3_user_name(id, name), ur, sizeof ur, S3_REC_NOT_REPLACEABLE));
        recs.push_back(rec(name, s3_email_name(email, name), er, sizeof er));
    }
    ASSERT_TRUE(put_all(*api_, recs, 200).empty());

    Ctx users = new_ctx(*api_);
    ASSERT_EQ(run_task(*api_, "query-users", users.get()), 0);
    EXPECT_EQ(users->users.count, 160u);
    EXPECT_LE(users->diag.peak_pending, 100u);
    EXPECT_GE(users->diag.peak_pending, 50u);   // the queries do run side by side
    for (rb_node* n = rb_first(&users->users.set); n; n = rb_next(n))
        EXPECT_EQ(rb_entry(n, s3_user_list_entry, link)->key_count, 1u);

    Ctx l = new_ctx(*api_);
    ASSERT_EQ(run_task(*api_, "list-all-buckets", l.get()), 0);
    ASSERT_EQ(l->buckets.count, 1000u);
    EXPECT_LE(l->diag.peak_pending, 100u);
    EXPECT_EQ(l->diag.stat_ops, 3u);    // 417 + 417 + 166 ids
    int i = 0;
    for (rb_node* n = rb_first(&l->buckets.set); n; n = rb_next(n), i++) {
        auto* e = rb_entry(n, s3_bucket_meta, link);
        char want[32];
        snprintf(want, sizeof want, "bucket-%02d-%03d", i / kPerUser, i % kPerUser);
        ASSERT_STREQ(e->name, want);
        EXPECT_EQ(e->version, 1u) << want;
        EXPECT_STREQ(e->owner_id_text, ids[i / kPerUser].c_str());
        EXPECT_EQ(e->stat_id, 0x100000u + (i / kPerUser) * 1000 + i % kPerUser);
    }

    // One user's buckets, by id and by e-mail.
    Ctx one = new_ctx(*api_);
    snprintf(one->user_id, sizeof one->user_id, "%s", ids[3].c_str());
    ASSERT_EQ(run_task(*api_, "list-all-buckets", one.get()), 0);
    EXPECT_EQ(one->buckets.count, 100u);
    EXPECT_STREQ(rb_entry(rb_first(&one->buckets.set), s3_bucket_meta, link)->name, "bucket-03-000");
    Ctx by_mail = new_ctx(*api_);
    snprintf(by_mail->email, sizeof by_mail->email, "user7@example.com");
    ASSERT_EQ(run_task(*api_, "list-all-buckets", by_mail.get()), 0);
    EXPECT_EQ(by_mail->buckets.count, 100u);
    EXPECT_STREQ(rb_entry(rb_first(&by_mail->buckets.set), s3_bucket_meta, link)->name, "bucket-07-000");
}

// Every daemon and the API at the highest log level: no secret key appears
// in any log.
class AdminSecrets : public AdminTasks {
protected:
    AdminSecrets() : AdminTasks(9) {}
};

TEST_F(AdminSecrets, NeverLogged) {
    const std::string api_log = cluster_.sys().path("/logs/api.log");
    const int level = qox_log_level;
    qox_log_level = 9;
    ASSERT_EQ(qox_set_logfile(api_log.c_str()), 0);

    std::vector<std::string> secrets;
    Ctx a = create_user("ivan@example.com");
    secrets.push_back(a->secret_key);
    Ctx g = new_ctx(*api_);
    snprintf(g->user_id, sizeof g->user_id, "%s", a->user_id);
    ASSERT_EQ(run_task(*api_, "gen-access-key", g.get()), 0);
    secrets.push_back(g->secret_key);
    Ctx l = new_ctx(*api_);
    ASSERT_EQ(run_task(*api_, "query-users", l.get()), 0);
    Ctx r = new_ctx(*api_);
    snprintf(r->user_id, sizeof r->user_id, "%s", a->user_id);
    snprintf(r->access_key, sizeof r->access_key, "%s", a->access_key);
    ASSERT_EQ(run_task(*api_, "revoke-access-key", r.get()), 0);
    Ctx k = new_ctx(*api_);
    snprintf(k->user_id, sizeof k->user_id, "%s", a->user_id);
    ASSERT_EQ(run_task(*api_, "query-user-info", k.get()), 0);

    qox_log_level = level;
    ASSERT_EQ(qox_set_logfile(nullptr), 0);
    const std::string logs = cluster_.sys().read(api_log) + cluster_.logs();
    EXPECT_NE(logs.find("buff=/u/e/ivan@example.com"), std::string::npos);   // the traces are there
    for (const auto& s : secrets) {
        ASSERT_EQ(s.size(), 40u);
        EXPECT_EQ(logs.find(s), std::string::npos) << "a secret key is in a log";
    }
}

}  // namespace
