// A request whose server is down is answered in bounded time with 503
// ServiceUnavailable and a Retry-After header, whether the host agent still
// lists the dead server at its address (every connection is refused) or
// lists it without one (the process ended and nothing took its place): the
// client retries, rather than waiting for the gateway's own time-out (504)
// or taking a 500 for a fault of its request.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "qox_quarn/stor_msg.h"
#include "quarn_test/http_client.h"
#include "quarn_test/s3_cluster.h"

namespace {

using namespace quarn_test;

TEST(S3GwUnavailable, DeadNameServerIsAnswered503WithRetryAfter) {
    struct {
        const char* what;
        bool listed_without_address;
    } cases[] = {
        {"agent lists the dead server at its address", false},
        {"agent lists the dead server without an address", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        S3ClusterOptions o;
        // Well above the bound of an unreachable server: a hang shows as 504.
        o.gw_conf = {"S3_GW_REQUEST_TIMEOUT=60000"};
        o.gw_log_level = 5;
        S3Cluster s3(o);
        ASSERT_TRUE(s3.wait_ready());
        const S3User u = s3.add_user("down@example.com");
        s3.add_bucket(u, "alpha", 1700000000);
        {
            HttpClient h(s3.port());
            HttpResponse before = h.request("GET", "/alpha/k");
            ASSERT_NE(before.status, 0);
            ASSERT_NE(before.status, 503) << before.body;
        }

        s3.ns().signal(SIGKILL);
        EXPECT_EQ(s3.ns().wait_exit(), 128 + SIGKILL);
        if (c.listed_without_address) s3.agent().set_status(S3Cluster::kNsId, QOX_STOR_SVC_ST_FAILED, 0);

        // A request that meets the server freshly gone, and one after the
        // framework has known it gone for a while.
        for (int i = 0; i < 2; i++) {
            HttpClient h(s3.port());
            HttpResponse r = h.request("GET", "/alpha/k");
            EXPECT_EQ(r.status, 503) << r.body;
            EXPECT_NE(r.body.find("<Code>ServiceUnavailable</Code>"), std::string::npos) << r.body;
            EXPECT_EQ(r.headers["retry-after"], "5");
        }
    }
}

}  // namespace
