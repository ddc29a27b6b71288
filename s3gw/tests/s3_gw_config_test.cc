// gw.conf keys and the -O settings.
#include <string>

#include <gtest/gtest.h>

#include "qox/config.h"
#include "s3_gw_engine.h"

namespace {

// Sets the defaults first and lays the parsed keys over them, so a key missing from the text keeps
// its default. The result is a copy that outlives the freed config.
s3_gw_engine_params with_conf(const std::string& text) {
    s3_gw_engine_params p{};
    set_default_gw_engine_params(&p);
    qox_config* cfg = qox_create_config();
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without a newline ends at the end of the text. Empty text skips the loop and
        // yields pure defaults.
        if (nl == std::string::npos) nl = text.size();
        EXPECT_EQ(qox_parse_config_line(cfg, text.substr(at, nl - at).c_str()), 0);
        at = nl + 1;
    }
    apply_gateway_config(&p, cfg);
    qox_free_config(cfg);
    return p;
}

TEST(S3GwConfig, Defaults) {
    s3_gw_engine_params p = with_conf("");
    EXPECT_EQ(p.request_timeout_ms, 300000);
    EXPECT_EQ(p.complete_request_timeout_ms, 300000);
    EXPECT_EQ(p.complete_request_timer_period_ms, 1000);
    EXPECT_EQ(p.allowed_req_time_diff_s, 900);
    // The exact comparison also shows that MD5 validation is off unless configured.
    EXPECT_EQ(p.flags, S3_GW_BUCKET_CACHE | S3_GW_USER_CACHE);
    EXPECT_EQ(p.log_file_count, 10u);
    EXPECT_EQ(p.log_file_size, 104857600u);
}

// Numbers may be hex, so 0x10 gives 16. The user cache key set to 0 does not clear the default
// bit, and 7 sets its bit like 1 would.
TEST(S3GwConfig, Keys) {
    s3_gw_engine_params p = with_conf(
        "S3_GW_REQUEST_TIMEOUT=1500\nS3_GW_COMPLETE_REQUEST_TIMEOUT=-1\nS3_GW_COMPLETE_REQUEST_TIMER_PERIOD=0x10\n"
        "S3_GW_ALLOWED_REQ_TIME_DIFF=60\nS3_GW_USER_META_CACHE_ENABLED=0\nS3_GW_BUCKET_META_CACHE_ENABLED=7\n"
        "S3_GW_VALIDATE_OBJECT_MD5_ON_GET=1\n");
    EXPECT_EQ(p.request_timeout_ms, 1500);
    EXPECT_EQ(p.complete_request_timeout_ms, 300000) << "-1 keeps the default";
    EXPECT_EQ(p.complete_request_timer_period_ms, 16);
    EXPECT_EQ(p.allowed_req_time_diff_s, 60);
    EXPECT_EQ(p.flags, S3_GW_BUCKET_CACHE | S3_GW_USER_CACHE | S3_GW_VALIDATE_MD5)
        << "flag keys only ever set their bit";
    // Text that is no number leaves the default in place.
    EXPECT_EQ(with_conf("S3_GW_REQUEST_TIMEOUT=abc\n").request_timeout_ms, 300000);
}

// Settings are separated by semicolons and empty pieces are skipped, so ";;;" succeeds and sets
// nothing. A malformed setting fails the call even after a good one.
TEST(S3GwConfig, OSettings) {
    struct {
        const char* text;
        int rc;
        const char* address;
    } cases[] = {
        {"address=127.0.0.1:9000", 0, "127.0.0.1:9000"},
        {";;address=127.0.0.1:9000;;domain=s3.test;;", 0, "127.0.0.1:9000"},
        {";;;", 0, nullptr},
        {"", 0, nullptr},
        {"address=1;bad key=2", -1, nullptr},
    };
    for (const auto& c : cases) {
        // Each case gets its own config, so an address from one cannot show up in the next.
        qox_config* cfg = qox_create_config();
        EXPECT_EQ(parse_o_option(cfg, c.text), c.rc) << c.text;
        // After a failure only the return code is checked, not what the config holds by then.
        if (c.rc == 0) {
            const char* a = qox_config_getstr(cfg, "address");
            if (c.address)
                EXPECT_STREQ(a, c.address);
            else
                EXPECT_EQ(a, nullptr);
        }
        qox_free_config(cfg);
    }
}

}  // namespace
