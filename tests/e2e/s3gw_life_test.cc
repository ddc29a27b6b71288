// The gateway program: its options, 503 until the storage is announced,
// SIGTERM (exit 0, pid file removed).
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_test/s3_cluster.h"

namespace {

using namespace quarn_test;

TEST(S3GwOptions, Refused) {
    Sysroot sys;
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    // A null message leaves just the exit status to check. The -O value of bare semicolons holds
    // no address, so it must end in the same message as giving no address at all.
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-a", addr}, "Service ID (-i) must be specified"},
        {{"-i", "1000000000000001", "-a", addr}, "Wrong service type in specified service ID"},
        {{"-i", "xyz", "-a", addr}, "Wrong format for argument of (-i)"},
        {{"-i", "8000000000000001"}, "Listening address (-a) must be specified"},
        {{"-i", "8000000000000001", "-O", ";;;"}, "Listening address (-a) must be specified"},
        {{"-i", "8000000000000001", "-O", "address=1;bad key=2"}, "Incorrect agrument for -O option"},
        {{"-i", "8000000000000001", "-a", addr, "-z"}, "Unknown option - 'z'"},
        {{"-i", "8000000000000001", "-a", addr, "-L", "junk"}, nullptr},
    };
    for (auto& c : cases) {
        StartOptions so;
        so.log_file = false;
        Daemon& d = sys.start("s3gw/quarns3", c.args, so);
        EXPECT_EQ(d.wait_exit(), 255) << c.args[0];
        if (c.message) {
            EXPECT_NE(d.log().find(c.message), std::string::npos) << d.log();
        }
    }
}

// A configuration file that cannot be read leaves the defaults; a host id
// file that does not read is fatal.
TEST(S3GwOptions, ConfigFileAndHostId) {
    Sysroot sys;
    const uint16_t port = free_port();
    // Both daemons below get the same port and arguments, so the first must have exited before the
    // second starts. What differs between them is the host id file.
    const std::vector<std::string> args{"-i", "8000000000000001", "-a", "127.0.0.1:" + std::to_string(port), "-f",
                                        sys.path("/no/such/gw.conf")};
    Daemon& d = sys.start("s3gw/quarns3", args);
    EXPECT_TRUE(d.wait_listening(port)) << d.log();
    EXPECT_TRUE(d.wait_log("Error while reading gateway config file")) << d.log();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.log();

    // Empties the host id file with which the first start succeeded, so the failure that follows
    // comes from this file alone.
    sys.write(sys.path("/etc/dovranix/host_id"), "");
    Daemon& e = sys.start("s3gw/quarns3", args);
    // This failure exits with 1, unlike the refused options above, which exit with 255.
    EXPECT_EQ(e.wait_exit(), 1);
    EXPECT_NE(e.log().find("Unable load host if from /etc/dovranix/host_id"), std::string::npos) << e.log();
}

TEST(S3GwLife, ServiceUnavailableUntilAnnouncedThenSigterm) {
    S3ClusterOptions o;
    // Holds back the storage announcement so that the gateway can be seen without storage; the
    // test makes the announcement itself further down.
    o.announce_storage = false;
    o.gw_args = {"-O", "address=127.0.0.1:1"};
    S3Cluster c(o);
    // The -a address wins over an "address" setting.
    EXPECT_TRUE(c.gateway().wait_listening(c.fcgi_port()));
    // The pid file is written after the listener starts.
    EXPECT_TRUE(eventually([&] { return c.sys().read(c.pid_file()) == std::to_string(c.gateway().pid()); }))
        << c.sys().read(c.pid_file());

    HttpStatus before = http_get_status(c.port(), "/");
    EXPECT_EQ(before.status, 503) << before.body;
    // The S3 error code in the body shows more than the status, which a web server's own error
    // page could carry too.
    EXPECT_NE(before.body.find("<Code>ServiceUnavailable</Code>"), std::string::npos) << before.body;

    c.announce_storage();
    EXPECT_TRUE(c.wait_ready());
    HttpStatus after = http_get_status(c.port(), "/");
    // A 403 in place of the 503 shows that the request now gets as far as the access check, which
    // an unsigned request fails.
    EXPECT_EQ(after.status, 403) << "anonymous GET Service: " << after.body;

    c.gateway().signal(SIGTERM);
    EXPECT_EQ(c.gateway().wait_exit(), 0) << c.gateway().log();
    // Checked only after the exit has been waited for; right after the signal the file could still
    // be there.
    EXPECT_FALSE(std::filesystem::exists(c.pid_file()));
}

}  // namespace
