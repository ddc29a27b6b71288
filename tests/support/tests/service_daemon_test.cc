// The daemon skeleton and server requests, black box: the test daemon runs
// as a real process in a private sysroot and is reached over RPC with the
// cluster key.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qox/clock.h"
#include "qox_auth.h"
#include "qox_quarn/service.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_test/client.h"
#include "quarn_test/harness.h"
#include "quarn_test/test_daemon.h"

namespace {

using namespace quarn_test;
namespace fs = std::filesystem;

// The base for every service id here. Tests that need another id add to it, so kId + 1 stands for
// a foreign service, and kId + 0x100 and kId + 0x200 start ids with directories of their own.
constexpr uint64_t kId = 0x0800000000000011ull;

// Always 16 digits with leading zeros, the form used for the -i argument and in pid file names.
// With the terminator that is 17 bytes, so the buffer of 20 cannot truncate it.
std::string hex_id(uint64_t id) {
    char b[20];
    snprintf(b, sizeof(b), "%016llx", static_cast<unsigned long long>(id));
    return b;
}

// Packs words as little-endian payload bytes whatever the host's byte order: {20, 0} becomes 14 00
// 00 00 00 00 00 00.
std::vector<uint8_t> u32s(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words) qox_put_le32(out.data() + 4 * i++, w);
    return out;
}

// Each test gets its own sysroot and client, so files and daemons of one test do not meet those of
// another. A test that uses ping() or dir_ has to set port_ or dir_ first, usually through
// start_daemon().
class ServiceDaemon : public ::testing::Test {
protected:
    // A test daemon for service kId listening on a port of its own.
    Daemon& start_daemon(std::vector<std::string> extra = {}, const StartOptions& so = {}) {
        dir_ = sys_.service_dir(kId);
        port_ = free_port();
        // Written before the process starts, so that the daemon finds the address during its
        // start-up.
        sys_.write(dir_ + "/control/listen_addr", "127.0.0.1:" + std::to_string(port_) + "\n");
        std::vector<std::string> args{"-r", sys_.cluster_root(), "-i", hex_id(kId)};
        args.insert(args.end(), extra.begin(), extra.end());
        Daemon& d = sys_.start(kTestDaemon, args, so);
        // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
        // void. A daemon that fails to listen is still returned, and the test goes on.
        EXPECT_TRUE(d.wait_listening(port_)) << d.log();
        return d;
    }

    // Goes to the port in port_, so it reaches the daemon started last. Several tests also use its
    // reply as a barrier: it shows that an earlier request on the connection has been taken in.
    std::shared_ptr<Reply> ping() { return client_.call(port_, Client::request(QOX_STOR_PING_REQ, kId)); }

    // Must stay ahead of client_, whose initializer reads the cluster id from it. Members are
    // destroyed in reverse order, so the client also goes first.
    Sysroot sys_;
    Client client_{sys_.cluster_id()};
    std::string dir_;
    uint16_t port_ = 0;
};

TEST_F(ServiceDaemon, ServesPingWithItsAdmissionStampAndStopsCleanlyOnSigterm) {
    Daemon& d = start_daemon();
    std::string pid_file = sys_.path("/var/run/quarn/" + hex_id(kId) + ".pid");
    // An exact comparison: the file holds the decimal pid with no newline after it.
    EXPECT_EQ(sys_.read(pid_file), std::to_string(d.pid()));
    struct stat st;
    ASSERT_EQ(stat(pid_file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits,
    // so none of the latter may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Taken directly around the call, so that the two readings bracket whatever stamp the daemon
    // puts in the reply.
    uint64_t before = get_abs_time_us();
    auto r = ping();
    uint64_t after = get_abs_time_us();
    ASSERT_EQ(r->status, 0u);
    ASSERT_EQ(r->bytes.size(), QOX_STOR_HDR_SIZE);
    qox_stor_msg_hdr h;
    qox_stor_hdr_decode(r->bytes.data(), &h);
    // A reply carries the request's type with the lowest bit set.
    EXPECT_EQ(h.type, QOX_STOR_PING_REQ | 1);
    EXPECT_EQ(h.length, QOX_STOR_HDR_SIZE);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.server_version, 1);
    EXPECT_EQ(h.dest, kId);
    EXPECT_EQ(h.epoch, kTestDaemonEpoch);
    // One monotonic clock for the machine: arrival lies within the call.
    EXPECT_GE(h.arrival_us, before);
    EXPECT_LE(h.arrival_us, after);
    EXPECT_LE(h.service_us, after - h.arrival_us);

    EXPECT_EQ(d.stop(), 0);
    EXPECT_FALSE(fs::exists(pid_file));
    // Read after the stop, because the last two messages looked for are written during shutdown.
    std::string log = d.log();
    EXPECT_NE(log.find("service started"), std::string::npos);
    // The count is that of the single ping above. Another call added to this test would change the
    // expected text.
    EXPECT_NE(log.find("shut down with 1 requests created"), std::string::npos) << log;
    EXPECT_NE(log.find("service stopped"), std::string::npos);
}

TEST_F(ServiceDaemon, ListensWhereListenAddrSaysOrOnAPortItReports) {
    struct Row {
        const char* what;
        bool file;
        std::string text;     // "%d" stands for a free port
    };
    const Row rows[] = {
        {"address and port, then more lines", true, "127.0.0.1:%d\nanything else\n"},
        {"address without port", true, "127.0.0.1"},
        {"no file: any address", false, ""},
    };
    // Has to iterate by reference: the index below comes from the address of row within the array,
    // which a copy would not have.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A separate id for each row, and so a separate directory and pid file: the three rows use
        // 0800000000000111, 0800000000000112 and 0800000000000113.
        uint64_t id = kId + 0x100 + static_cast<uint64_t>(&row - rows);
        std::string dir = sys_.service_dir(id);
        // Stays 0 in rows that name no port. There the daemon picks one, and the test only
        // requires that it be reported and answer.
        uint16_t want = 0;
        if (row.file) {
            std::string text = row.text;
            if (size_t at = text.find("%d"); at != std::string::npos) {
                want = free_port();
                text.replace(at, 2, std::to_string(want));
            }
            sys_.write(dir + "/control/listen_addr", text);
        }
        // Started directly, since start_daemon() would write a listen_addr with a port for every
        // row.
        Daemon& d = sys_.start(kTestDaemon, {"-r", sys_.cluster_root(), "-i", hex_id(id)});
        uint16_t port = d.wait_listen_port();
        ASSERT_NE(port, 0) << d.log();
        if (want) {
            EXPECT_EQ(port, want);
        }
        auto r = client_.call(port, Client::request(QOX_STOR_PING_REQ, id));
        EXPECT_EQ(r->status, 0u);
        EXPECT_EQ(d.stop(), 0);
    }
}

// Without an address of its own, a server binds the host's address that
// the host agent published (its port is the agent's), not every address.
TEST_F(ServiceDaemon, WithoutListenAddrItBindsTheHostsAddress) {
    const uint64_t id = kId + 0x200;
    // Creates the directory but no listen_addr, which is what makes the daemon fall back to the
    // host's address.
    sys_.service_dir(id);
    sys_.write(sys_.path("/var/run/quarn/.listen_addr"), "127.0.0.3:2531");
    Daemon& d = sys_.start(kTestDaemon, {"-r", sys_.cluster_root(), "-i", hex_id(id)});
    uint16_t port = d.wait_listen_port();
    ASSERT_NE(port, 0) << d.log();
    EXPECT_NE(d.log().find("listening on 127.0.0.3:" + std::to_string(port)), std::string::npos) << d.log();
    // Not on another address of the machine.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    close(fd);
    client_.route(port, "127.0.0.3");
    EXPECT_EQ(client_.call(port, Client::request(QOX_STOR_PING_REQ, id))->status, 0u);
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(ServiceDaemon, ASecondInstanceOfTheServiceFailsOnTheLock) {
    start_daemon();
    // Same root and same id, hence the same service directory as the first daemon, which is still
    // running and holds the lock.
    Daemon& second = sys_.start(kTestDaemon, {"-r", sys_.cluster_root(), "-i", hex_id(kId)});
    // An exit status keeps only its low eight bits, so an exit with -1 is seen as 255.
    EXPECT_EQ(second.wait_exit(), 255);
    EXPECT_NE(second.log().find("Unable to lock repository " + dir_ + ": "), std::string::npos) << second.log();
    // The first one keeps its pid file and serves on.
    EXPECT_EQ(ping()->status, 0u);
    EXPECT_TRUE(fs::exists(sys_.path("/var/run/quarn/" + hex_id(kId) + ".pid")));
}

TEST(ServiceDaemonStart, BadSettingsFailStartUpWithTheirMessage) {
    // The last three members have defaults, so a row spells them out only when it needs them. They
    // are positional: a row that sets no_host_id must also give nofile and no_service_dir.
    struct Row {
        const char* what;
        const char* id_file;                 // control/id contents; null: none
        std::vector<std::string> args;       // "$R" is the cluster root, "$I" the id
        const char* message;                 // "" : no output at all
        uint64_t nofile = 0;
        bool no_service_dir = false;
        bool no_host_id = false;
    };
    // Must outlive rows, because the table keeps only the pointer from c_str().
    const std::string other = hex_id(kId + 1);
    // Lengths matter in two rows: the id file cut short holds 15 of the 16 digits, and the -i that
    // is too long has 17, more than 64 bits can hold.
    const Row rows[] = {
        {"id file cut short", "080000000000001", {"-r", "$R", "-i", "$I"}, "Unable read saved ID"},
        {"id file of zero", "0000000000000000", {"-r", "$R", "-i", "$I"}, "wrong my ID - 0000000000000000"},
        {"id file not hexadecimal", "08000000000000zz", {"-r", "$R", "-i", "$I"}, "wrong my ID - "},
        {"id file of another service", other.c_str(), {"-r", "$R", "-i", "$I"},
         "is different than specified: 0800000000000011"},
        {"no -i", nullptr, {"-r", "$R"}, "Service ID (-i) must be specified."},
        {"bad -i", nullptr, {"-r", "$R", "-i", "12zz"}, "Wrong format for argument of (-i)"},
        {"-i too long", nullptr, {"-r", "$R", "-i", "10800000000000011"}, "Wrong format for argument of (-i)"},
        {"unknown option", nullptr, {"-r", "$R", "-i", "$I", "-x"}, "Unknown option - x"},
        {"bad -L", nullptr, {"-r", "$R", "-i", "$I", "-L", "lots"}, "Wrong format for argument of (-L)"},
        {"no -r", nullptr, {"-i", "$I"}, "Path to service's directory (-r) must be specified."},
        {"-h", nullptr, {"-r", "$R", "-i", "$I", "-h"}, ""},
        {"no service directory", nullptr, {"-r", "$R", "-i", "$I"}, "Can't stat dir", 0, true},
        {"low descriptor limit", nullptr, {"-r", "$R", "-i", "$I"}, "Cannot run with low RLIMIT_NOFILE=1023", 1023},
        {"no host id", nullptr, {"-r", "$R", "-i", "$I"}, "Can't load host info", 0, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new sysroot for each row, since rows leave out or remove files that the next row
        // needs.
        Sysroot sys;
        if (!row.no_service_dir) {
            std::string dir = sys.service_dir(kId, false);
            if (row.id_file) sys.write(dir + "/control/id", row.id_file);
        }
        if (row.no_host_id) fs::remove(sys.path("/etc/dovranix/host_id"));
        std::vector<std::string> args;
        // The placeholders are filled in here because the cluster root is not known until the
        // row's sysroot exists. Only a whole argument is replaced: "-i", "$I" becomes "-i",
        // "0800000000000011", while "12zz" passes unchanged.
        for (std::string a : row.args) args.push_back(a == "$R" ? sys.cluster_root() : a == "$I" ? hex_id(kId) : a);
        StartOptions so;
        so.log_file = false;   // everything goes to the captured output
        so.nofile = row.nofile;
        Daemon& d = sys.start(kTestDaemon, args, so);
        EXPECT_EQ(d.wait_exit(), 255);
        // The empty message needs its own branch: find("") succeeds on any log, so only an exact
        // comparison proves that nothing was printed.
        if (*row.message) {
            EXPECT_NE(d.log().find(row.message), std::string::npos) << d.log();
        } else {
            EXPECT_EQ(d.log(), "");
        }
        // A start that fails must leave no pid file behind, whichever step it failed at.
        EXPECT_FALSE(fs::exists(sys.path("/var/run/quarn/" + hex_id(kId) + ".pid")));
    }
}

TEST_F(ServiceDaemon, PeersWithoutTheClusterKeyAreRefused) {
    start_daemon();
    // Shows that the right key works before the wrong ones are tried, so the refusals below are
    // due to the peer and not to the daemon.
    EXPECT_EQ(ping()->status, 0u);
    // The clients below are this process's: its digest module is loaded anew
    // for each key directory, once no connection uses it.
    auto reload_module = [&] {
        // Tried repeatedly, as connections may take a moment to let go of the module. Success
        // means that the module could be loaded again after the unload.
        return eventually([&] {
            qox_unload_auth_modules();
            return qox_check_auth_module("digest") == 0;
        });
    };
    // Drops the fixture's own connection, which would otherwise keep the digest module in use and
    // the reload from succeeding.
    client_.reset(port_);
    struct Row {
        const char* what;
        const char* module;
        const char* password;   // null: no key file at all
        bool other_cluster;
        uint32_t status;
    };
    const Row rows[] = {
        {"no key", "digest", nullptr, false, QOX_MSG_STATUS_ENGINE | QOX_ERR_AUTH},
        {"another cluster password", "digest", "not the password", false, QOX_MSG_STATUS_ENGINE | QOX_ERR_AUTH},
        {"a peer that insists on the simple module", "simple", "cluster password", false,
         QOX_MSG_STATUS_ENGINE | QOX_ERR_AUTH},
        {"a peer of another cluster", "digest", "cluster password", true, QOX_MSG_STATUS_ENGINE | QOX_RPC_E_CONNECT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh directory for each row, /keys-0 to /keys-3, so that no row finds a key left by
        // an earlier one.
        std::string keys = sys_.path("/keys-" + std::to_string(&row - rows));
        fs::create_directories(keys);
        ASSERT_TRUE(reload_module());
        if (row.password) {
            ASSERT_TRUE(sys_.make_keys(row.password, keys));
        } else {
            // Initialization succeeds even with an empty key directory. The missing key shows only
            // later, in the status of the call.
            ASSERT_EQ(qox_auth_init(sys_.cluster().c_str(), nullptr, keys.c_str()), 0);
        }
        uint8_t cluster[16];
        memcpy(cluster, sys_.cluster_id(), sizeof(cluster));
        // Flipping one bit in a copy gives an id that surely differs from the real one and leaves
        // the sysroot's own id as it was.
        if (row.other_cluster) cluster[0] ^= 1;
        // Local to the iteration, so it is gone before the next reload, which needs the module to
        // be unused.
        Client c(cluster, row.module);
        auto r = c.call(port_, Client::request(QOX_STOR_PING_REQ, kId));
        EXPECT_EQ(r->status, row.status);
    }
    // The daemon serves on for peers with the key.
    ASSERT_TRUE(reload_module());
    // Goes back to the sysroot's real keys. Without this the ping below would still run with the
    // directory of the last row.
    ASSERT_EQ(qox_auth_init(sys_.cluster().c_str(), nullptr, sys_.keys_dir().c_str()), 0);
    EXPECT_EQ(ping()->status, 0u);
}

TEST_F(ServiceDaemon, AWaitingRequestIsAnsweredOnlyAfterItsWakeUp) {
    Daemon& d = start_daemon();
    // Delay 0: only a dump (SIGUSR2) wakes it.
    auto slow = client_.call_async(port_, Client::request(TEST_WAIT_REQ, kId, u32s({0, 0})));
    // A later message on the same connection is served meanwhile: the first
    // one has been admitted and is waiting.
    EXPECT_EQ(ping()->status, 0u);
    EXPECT_FALSE(slow->done.load());
    // Sent only once the ping has returned. A dump that came before the request was waiting would
    // have nothing to wake, and with delay 0 no timer would follow.
    d.signal(SIGUSR2);
    ASSERT_TRUE(Client::wait(slow));
    EXPECT_EQ(slow->status, 0u);
    ASSERT_EQ(slow->bytes.size(), QOX_STOR_HDR_SIZE + 8);
    EXPECT_EQ(qox_stor_hdr_type(slow->bytes.data()), TEST_WAIT_REQ | 1);

    // Woken by a timer, with and without an error.
    auto ok = client_.call(port_, Client::request(TEST_WAIT_REQ, kId, u32s({20, 0})));
    // The first payload word is the delay and the second the error to finish with, so {20, 0} ends
    // in success and {20, QOX_ERR_IO} in that error.
    EXPECT_EQ(ok->status, 0u);
    auto failed = client_.call(port_, Client::request(TEST_WAIT_REQ, kId, u32s({20, QOX_ERR_IO})));
    EXPECT_EQ(failed->status, uint32_t{QOX_ERR_IO});
    EXPECT_EQ(failed->bytes.size(), QOX_STOR_ERR_SIZE);
}

TEST_F(ServiceDaemon, AnErrorReplyWithDataCarriesItsBytes) {
    start_daemon();
    // The first word is the status the daemon is to answer with, the second the value to return
    // beside the data. The 16 bytes a0 to af appended next are the data itself.
    std::vector<uint8_t> payload = u32s({QOX_ERR_NO_DIR, 0xabcd1234});
    for (uint8_t i = 0; i < 16; i++) payload.push_back(static_cast<uint8_t>(0xa0 + i));
    auto r = client_.call(port_, Client::request(TEST_ERR_DATA_REQ, kId, payload));
    EXPECT_EQ(r->status, uint32_t{QOX_ERR_NO_DIR});
    ASSERT_EQ(r->bytes.size(), QOX_STOR_ERR_SIZE + 16);
    const uint8_t* data;
    uint32_t n, value;
    ASSERT_EQ(qox_stor_err_reply_data(r->bytes.data(), static_cast<uint32_t>(r->bytes.size()), &data, &n, &value), 0);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(value, 0xabcd1234u);
    // Skips the two leading words, 8 bytes, since only the remaining 16 come back as data.
    EXPECT_EQ(std::vector<uint8_t>(data, data + n), std::vector<uint8_t>(payload.begin() + 8, payload.end()));
    // One reply only: the connection serves the next call normally.
    EXPECT_EQ(ping()->status, 0u);
}

TEST_F(ServiceDaemon, MalformedMessagesAreRefusedAndTheDaemonServesOn) {
    start_daemon();
    // Builds a request and, for a nonzero cut, shortens it to that many bytes in total. The length
    // in the first four bytes is rewritten to match, so the frame arrives complete and is refused
    // for its content, not left waiting for more bytes.
    auto frame = [](uint32_t type, uint64_t dest, const std::vector<uint8_t>& payload, size_t cut = 0) {
        std::vector<uint8_t> f = Client::request(type, dest, payload);
        if (cut) {
            f.resize(cut);
            qox_put_le32(f.data(), static_cast<uint32_t>(cut));
        }
        return f;
    };
    struct Row {
        const char* what;
        std::vector<uint8_t> frame;
        uint32_t code;
    };
    std::vector<uint8_t> parts = u32s({10});
    parts.resize(4 + 9);   // declares 10 bytes, holds 9
    // The frames are built here, while parts is still one byte short; changing it later does not
    // affect them. The length 0xfffffff0 also tests for overflow: adding 16 to it in 32 bits gives
    // 0.
    const Row rows[] = {
        {"79 bytes", frame(QOX_STOR_PING_REQ, kId, {}, 79), QOX_ERR_PROTO},
        {"only the RPC head", frame(QOX_STOR_PING_REQ, kId, {}, 24), QOX_ERR_PROTO},
        {"shorter than its declared part", frame(TEST_PARTS_REQ, kId, parts), QOX_ERR_PROTO},
        {"part length beyond the message", frame(TEST_PARTS_REQ, kId, u32s({0xfffffff0})), QOX_ERR_PROTO},
        {"fixed part cut", frame(TEST_WAIT_REQ, kId, u32s({1})), QOX_ERR_PROTO},
        {"unknown type", frame(0x1004, kId, {}), QOX_ERR_PROTO},
        {"another service's id", frame(QOX_STOR_PING_REQ, kId + 1, {}), QOX_ERR_INVAL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = client_.call(port_, row.frame);
        EXPECT_EQ(r->status, row.code);
        // After every row, so that a daemon harmed by one frame is noticed at that frame and not
        // at the end.
        EXPECT_EQ(ping()->status, 0u);
    }
    // The fourteenth byte: 4 for the length word and the 10 it declares. That the same message is
    // now accepted shows that the missing byte was the reason for the refusal.
    parts.push_back(0);   // now complete
    EXPECT_EQ(client_.call(port_, frame(TEST_PARTS_REQ, kId, parts))->status, 0u);
}

TEST_F(ServiceDaemon, ShutdownDrainsRequestsInFlight) {
    Daemon& d = start_daemon();
    auto slow = client_.call_async(port_, Client::request(TEST_WAIT_REQ, kId, u32s({0, 0})));
    EXPECT_EQ(ping()->status, 0u);   // the slow request is in flight
    d.signal(SIGTERM);
    // New messages are turned away (to be retried) while the drain waits.
    EXPECT_TRUE(eventually([&] { return ping()->status == QOX_ERR_TRY_LATER; }));
    // With delay 0 the slow request cannot finish by itself, so it keeps the drain open. The steps
    // up to SIGUSR2 must fit within the drain's bound, which is 10 s here, going by the 10 ms that
    // a divisor of 1000 gives in the next test.
    EXPECT_TRUE(d.running());
    EXPECT_FALSE(slow->done.load());
    d.signal(SIGUSR2);   // wakes the slow request
    ASSERT_TRUE(Client::wait(slow));
    EXPECT_EQ(slow->status, 0u);
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_NE(d.log().find("service stopped"), std::string::npos);
}

TEST_F(ServiceDaemon, TheDrainIsBounded) {
    StartOptions so;
    so.env.push_back("QUARN_TIME_DIVISOR=1000");   // a 10 ms bound
    Daemon& d = start_daemon({}, so);
    // Nothing in this test sends SIGUSR2, so only the bound can end the drain.
    auto stuck = client_.call_async(port_, Client::request(TEST_WAIT_REQ, kId, u32s({0, 0})));
    EXPECT_EQ(ping()->status, 0u);
    d.signal(SIGTERM);
    // Running into the bound still counts as an orderly stop: the exit status is 0, and the open
    // request is reported in the log.
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_NE(d.log().find("shutdown: 1 requests, 0 replies and 0 holds still open"), std::string::npos) << d.log();
    // The client is not left hanging: its call completes with an error once the daemon has gone.
    ASSERT_TRUE(Client::wait(stuck));
    EXPECT_NE(stuck->code(), 0u);
}

TEST_F(ServiceDaemon, SighupRotatesOnlyWithALogFileAndSigusr2Dumps) {
    // With a log file: a rotation.
    Daemon& d = start_daemon({"-d", "7"});
    d.signal(SIGHUP);
    // The signal is handled asynchronously, so the rotated file is polled for while pings keep the
    // daemon busy.
    EXPECT_TRUE(eventually([&] {
        ping();
        return fs::exists(d.log_path() + ".1");
    }));
    d.signal(SIGUSR2);
    // 12 is the number of SIGUSR2 on Linux for x86 and ARM; some other architectures number it
    // differently.
    EXPECT_TRUE(d.wait_log("Got signal 12, dumping..."));
    // Has to come before the second start below, which uses the same service id and would fail on
    // the lock.
    EXPECT_EQ(d.stop(), 0);

    // Without: ignored.
    StartOptions so;
    so.log_file = false;
    Daemon& quiet = start_daemon({}, so);
    quiet.signal(SIGHUP);
    // SIGHUP ends a process by default, so an answer and a running process show that the daemon
    // does not leave it at that.
    EXPECT_EQ(ping()->status, 0u);
    EXPECT_TRUE(quiet.running());
    EXPECT_EQ(quiet.stop(), 0);
}

TEST_F(ServiceDaemon, ADaemonizedServiceIsFoundByItsPidFileAndCommandLine) {
    // The daemon's own process is a grandchild: adopt it so it can be reaped.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string dir = sys_.service_dir(kId);
    port_ = free_port();
    sys_.write(dir + "/control/listen_addr", "127.0.0.1:" + std::to_string(port_));
    // Not through start_daemon(), because with -D the process started here exits and another one
    // goes on to serve.
    Daemon& parent = sys_.start(kTestDaemon, {"-r", sys_.cluster_root(), "-i", hex_id(kId), "-D"});
    EXPECT_EQ(parent.wait_exit(), 0);
    int pid = 0;
    // Waits for a pid file that names a process other than the one launched, which has already
    // exited.
    ASSERT_TRUE(eventually([&] { return qox_stor_get_service_pid(kId, &pid) == 0 && pid != parent.pid(); }));
    // The process must match in both root and id: the two calls that follow change one of them
    // each and expect 0.
    EXPECT_EQ(qox_stor_test_service_process(pid, sys_.cluster_root().c_str(), kId), 1);
    EXPECT_EQ(qox_stor_test_service_process(pid, sys_.cluster_root().c_str(), kId + 1), 0);
    EXPECT_EQ(qox_stor_test_service_process(pid, "/elsewhere", kId), 0);
    // The pid file is written before the daemon listens.
    EXPECT_TRUE(eventually([&] { return ping()->status == 0; }));
    // A plain kill, since the Daemon object stands for the launched process and not for the one
    // that serves.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int st = 0;
    // Works only because this process was made a subreaper above: the orphaned daemon became its
    // child, and waitpid accepts children only.
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // After a clean stop the pid file is gone, so the lookup finds no entry.
    EXPECT_EQ(qox_stor_get_service_pid(kId, &pid), -ENOENT);
}

}  // namespace
