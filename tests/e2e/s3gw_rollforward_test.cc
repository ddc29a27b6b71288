// Roll-forward of intent records: a gateway killed (SIGKILL, by its test
// hook) right after each step of PUT Bucket, then a second gateway with
// short time-outs finishes or undoes the work from the intent record.
// Every case ends with the bucket made once, nothing left under "/tmp/",
// and exactly one statistics entry and owner link.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_test/http_client.h"
#include "quarn_test/s3_cluster.h"

namespace {

using namespace quarn_test;

std::map<std::string, std::string> sign_v2(const S3User& u, const std::string& method, const std::string& resource) {
    char date[64];
    const time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    const std::string to_sign = method + "\n\n\n" + date + "\n" + resource;
    unsigned char mac[20];
    unsigned len = 0;
    HMAC(EVP_sha1(), u.secret.data(), static_cast<int>(u.secret.size()),
         reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), mac, &len);
    unsigned char b64[64];
    EVP_EncodeBlock(b64, mac, static_cast<int>(len));
    return {{"Host", "127.0.0.1"}, {"Date", date}, {"Authorization", "AWS " + u.access_key + ":" + reinterpret_cast<char*>(b64)}};
}

const std::vector<std::string> kShortTimeouts = {
    "S3_GW_REQUEST_TIMEOUT=1000", "S3_GW_COMPLETE_REQUEST_TIMEOUT=1000", "S3_GW_COMPLETE_REQUEST_TIMER_PERIOD=100"};

// Names under `dir` that contain `part`.
size_t count_names(S3Cluster& c, const std::string& dir, const std::string& part = "") {
    size_t n = 0;
    for (const std::string& s : c.list_names(dir))
        if (s.find(part) != std::string::npos) n++;
    return n;
}

template <typename F>
bool eventually_true(F f, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f();
}

class PutBucketKilled : public ::testing::TestWithParam<const char*> {};

TEST_P(PutBucketKilled, ASecondGatewayFinishesTheBucket) {
    const std::string step = GetParam();
    // The first gateway keeps the default time-outs (a loaded machine must
    // not end the request before its hook); the second has short ones.
    S3ClusterOptions o;
    o.gw_conf = {"S3_GW_TEST_KILL_AFTER=PUT Bucket/" + step};
    S3Cluster c(o);
    ASSERT_TRUE(c.wait_ready());
    S3User u = c.add_user("user1@example.com");
    const size_t stats = count_names(c, "/s/");   // the user's own entry

    HttpClient http(c.port());
    HttpResponse r = http.request("PUT", "/rfb", "", sign_v2(u, "PUT", "/rfb"));
    EXPECT_NE(r.status, 200) << "the gateway answered before its hook";
    EXPECT_EQ(c.gateway().wait_exit(), 128 + SIGKILL) << c.gateway().log();
    EXPECT_NE(c.gateway().log().find("test hook: killed after PUT Bucket/" + step), std::string::npos);

    // The second gateway, without the hook.
    c.sys().write(c.gw_root() + "/gw.conf", kShortTimeouts[0] + "\n" + kShortTimeouts[1] + "\n" + kShortTimeouts[2] + "\n");
    c.start_gateway();
    ASSERT_TRUE(c.wait_ready());
    EXPECT_TRUE(eventually_true([&] { return count_names(c, "/tmp/") == 0; })) << c.gateway().log();
    EXPECT_EQ(count_names(c, "/b/", "/b/rfb/"), 1u);
    EXPECT_EQ(count_names(c, "/u/" + u.id + "/b/"), 1u);
    EXPECT_EQ(count_names(c, "/s/"), stats + 1);

    // The bucket serves, and a second PUT by its owner answers 200 and
    // makes nothing new.
    HttpClient http2(c.port());
    EXPECT_EQ(http2.request("HEAD", "/rfb", "", sign_v2(u, "HEAD", "/rfb")).status, 200);
    EXPECT_EQ(http2.request("PUT", "/rfb", "", sign_v2(u, "PUT", "/rfb")).status, 200);
    EXPECT_EQ(count_names(c, "/s/"), stats + 1);
    EXPECT_EQ(count_names(c, "/tmp/"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, PutBucketKilled,
                         ::testing::Values("add_tmp_put_bucket_record", "add_bucket_stat_entry", "add_bucket_to_user",
                                           "create_bucket"));

// The intent's bucket was made meanwhile by another owner: the roll-forward
// takes back the link and statistics entry of the intent, and touches
// nothing of the other bucket. A malformed name under "/tmp/" is logged and
// skipped while the other record rolls forward.
TEST(RollForward, AnotherOwnersBucketAndAMalformedName) {
    S3ClusterOptions o;
    o.gw_conf = {"S3_GW_TEST_KILL_AFTER=PUT Bucket/add_bucket_to_user"};
    S3Cluster c(o);
    ASSERT_TRUE(c.wait_ready());
    S3User u1 = c.add_user("user1@example.com");
    S3User u2 = c.add_user("user2@example.com");
    const size_t stats = count_names(c, "/s/");   // the users' own entries
    EXPECT_EQ(c.put_name("/tmp/not-a-time/PUT Bucket/x", "junk", 5), 0u);
    EXPECT_EQ(c.put_name("/tmp/00000000000000000001/NO Such Tag/x", "junk", 5), 0u);

    HttpClient http(c.port());
    (void)http.request("PUT", "/shared", "", sign_v2(u1, "PUT", "/shared"));
    EXPECT_EQ(c.gateway().wait_exit(), 128 + SIGKILL) << c.gateway().log();
    // user2 makes the bucket before any roll-forward.
    c.sys().write(c.gw_root() + "/gw.conf", "S3_GW_COMPLETE_REQUEST_TIMEOUT=600000\n");
    c.start_gateway();
    ASSERT_TRUE(c.wait_ready());
    HttpClient h2(c.port());
    EXPECT_EQ(h2.request("PUT", "/shared", "", sign_v2(u2, "PUT", "/shared")).status, 200);
    c.gateway().signal(SIGTERM);
    EXPECT_EQ(c.gateway().wait_exit(), 0);

    c.sys().write(c.gw_root() + "/gw.conf", kShortTimeouts[0] + "\n" + kShortTimeouts[1] + "\n" + kShortTimeouts[2] + "\n");
    c.start_gateway();
    EXPECT_TRUE(eventually_true([&] { return count_names(c, "/tmp/", "PUT Bucket/shared") == 0; }))
        << c.gateway().log();
    EXPECT_TRUE(c.gateway().wait_log("malformed intent record name /tmp/not-a-time/PUT Bucket/x skipped"));
    EXPECT_TRUE(c.gateway().wait_log("of an unknown operation skipped"));
    EXPECT_TRUE(c.gateway().running());
    EXPECT_EQ(count_names(c, "/u/" + u1.id + "/b/"), 0u);
    EXPECT_EQ(count_names(c, "/u/" + u2.id + "/b/"), 1u);
    EXPECT_EQ(count_names(c, "/s/"), stats + 1);
    HttpClient h3(c.port());
    EXPECT_EQ(h3.request("HEAD", "/shared", "", sign_v2(u2, "HEAD", "/shared")).status, 200);
    EXPECT_EQ(h3.request("HEAD", "/shared", "", sign_v2(u1, "HEAD", "/shared")).status, 403);
}

}  // namespace
