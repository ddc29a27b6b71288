// The agent's configuration file and the pieces of a service start that
// need no process: the value rules of the seven keys, the rotation
// argument, the local root rule and the argument vectors.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent.h"
#include "qox/paths.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"

namespace {

namespace fs = std::filesystem;

// The process id in the directory name keeps test processes running at the same time apart. The
// destructor removes the directory, so a test sees no file left by an earlier one.
class Params : public ::testing::Test {
protected:
    Params() {
        dir_ = fs::temp_directory_path() / ("agent_params_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    ~Params() override { fs::remove_all(dir_); }
    int load(const std::string& text, agent_params* p) {
        std::string path = (dir_ / "quarn-agent.cfg").string();
        // The stream is an unnamed temporary, destroyed at the end of this statement, so the text
        // is flushed and closed before load_params opens the file. A named stream could still hold
        // it in its buffer. Truncation drops the previous row's text.
        std::ofstream(path, std::ios::trunc) << text;
        return load_params(p, path.c_str());
    }
    fs::path dir_;
};

TEST_F(Params, Defaults) {
    agent_params p{};
    ASSERT_EQ(load("", &p), 0);
    EXPECT_EQ(p.log_dir, qox_sys_path_str("/var/log/quarn"));
    EXPECT_EQ(p.num.spawn_services, 1u);
    EXPECT_EQ(p.num.max_fails, 5u);
    // In milliseconds, though the file's restart_timeout is in seconds: ValueRules sets 15 and
    // reads back 15000. The default is therefore 1500 s.
    EXPECT_EQ(p.num.restart_delay, 1500000u);
    EXPECT_EQ(p.num.restart_first, 1000u);
    EXPECT_EQ(p.num.log_rotate_num, 5u);
    EXPECT_EQ(p.num.log_max_size, 67108864u);
    EXPECT_EQ(p.num.log_level, 7u);
    agent_params q{};
    EXPECT_EQ(load_params(&q, (dir_ / "missing.cfg").c_str()), -1);
}

TEST_F(Params, ValueRules) {
    // A null log_dir expects the default path, and rows with rc -1 have their other columns
    // ignored. An opening quote needs a closing one, but either kind closes it, and a stray
    // trailing quote is dropped. Numbers follow C prefixes, so 0x10 is 16 and 010 is 8; a word
    // reads as 0, while a negative number fails the whole load even when a valid line follows.
    struct Row {
        const char* text;
        int rc;
        const char* log_dir;
        uint32_t max_fails;
        uint32_t restart_delay;
    } rows[] = {
        {"log_dir = \"/a b\"\n", 0, "/a b", 5, 1500000},
        {"log_dir = \"/a'\n", 0, "/a", 5, 1500000},
        {"log_dir = \"/a\n", -1, "", 0, 0},
        {"log_dir = '\n", -1, "", 0, 0},
        {"log_dir = /a'\n", 0, "/a", 5, 1500000},
        {"max_fails = 0x10\n", 0, nullptr, 16, 1500000},
        {"max_fails = 010\n", 0, nullptr, 8, 1500000},
        {"max_fails = -1\n", -1, "", 0, 0},
        {"max_fails = many\n", 0, nullptr, 0, 1500000},
        {"restart_timeout = 15\n", 0, nullptr, 5, 15000},
        {"log_level = -1\nlog_dir = '/x'\n", -1, "", 0, 0},
    };
    for (const Row& r : rows) {
        agent_params p{};
        ASSERT_EQ(load(r.text, &p), r.rc) << r.text;
        if (r.rc) continue;
        // Only the default goes through qox_sys_path_str; a path given in the file is expected
        // back exactly as written.
        EXPECT_EQ(p.log_dir, r.log_dir ? std::string(r.log_dir) : qox_sys_path_str("/var/log/quarn")) << r.text;
        EXPECT_EQ(p.num.max_fails, r.max_fails) << r.text;
        EXPECT_EQ(p.num.restart_delay, r.restart_delay) << r.text;
    }
    agent_params p{};
    EXPECT_EQ(load("log_dir = /" + std::string(4096, 'x') + "\n", &p), -1);
}

// A failed service comes back after 1 s, then 2, 4, ... s on repeats, never
// later than restart_timeout.
TEST(AgentStart, RestartWaitDoublesUpToTheRestartDelay) {
    // The wait is first * 2^(fails - 1), capped at delay: 11 fails give 1000 * 1024 = 1024000, and
    // 12 would give 2048000, so the cap of 1500000 applies. The row with 1000 fails guards against
    // the doubling overflowing. A delay below first wins even on the first failure, and 0 fails
    // waits like 1.
    struct Row {
        uint32_t first, delay;
        int32_t fails;
        uint64_t wait;
    } rows[] = {
        {1000, 1500000, 1, 1000},   {1000, 1500000, 2, 2000},    {1000, 1500000, 5, 16000},
        {1000, 1500000, 11, 1024000}, {1000, 1500000, 12, 1500000}, {1000, 1500000, 1000, 1500000},
        {1000, 15000, 4, 8000},     {1000, 15000, 5, 15000},     {1000, 500, 1, 500},
        {1000, 0, 1, 0},            {100, 1000, 4, 800},         {100, 1000, 5, 1000},
        {1000, 1500000, 0, 1000},
    };
    for (const Row& r : rows) {
        agent_numbers n{};
        n.restart_first = r.first;
        n.restart_delay = r.delay;
        EXPECT_EQ(svc_restart_wait(n, r.fails), r.wait) << r.first << " " << r.delay << " " << r.fails;
    }
}

TEST(AgentStart, RotationArgument) {
    EXPECT_EQ(svc_log_rotate_arg(5, 67108864), "5x64M");
    EXPECT_EQ(svc_log_rotate_arg(3, 1048576), "3x1048576");
    EXPECT_EQ(svc_log_rotate_arg(3, 10485760), "3x10485760");
    // Sizes above 10 MiB are written in whole mebibytes, rounded down; exactly 10485760 still
    // appears in bytes. A zero count or size yields an empty string.
    EXPECT_EQ(svc_log_rotate_arg(3, 10485761), "3x10M");
    EXPECT_EQ(svc_log_rotate_arg(3, 0), "");
    EXPECT_EQ(svc_log_rotate_arg(0, 1000), "");
}

TEST(AgentStart, LocalRootsAndArguments) {
    const std::string pre = "svc://00000000000000a1/";
    const std::string base = qox_sys_path_str("/var/lib/quarn/local");
    // Text between the host's slash and '?' is appended to base, and the rest becomes params. A
    // bare prefix gives base without a trailing slash, but a '?' right after it gives base + "/".
    // The slash after the host is required. Paths climbing out through ".." are refused, while
    // "a..b" is an ordinary name.
    struct Row {
        std::string path;
        int rc;
        std::string root, params;
    } rows[] = {
        {pre, 0, base, ""},
        {pre + "?address=127.0.0.1:1", 0, base + "/", "address=127.0.0.1:1"},
        {pre + "gw1?address=192.0.2.10:9000", 0, base + "/gw1", "address=192.0.2.10:9000"},
        {pre + "gw1", 0, base + "/gw1", ""},
        {"svc://00000000000000a1", -EINVAL, "", ""},
        {pre + "../etc?x", -EINVAL, "", ""},
        {pre + "a/../../b", -EINVAL, "", ""},
        {pre + "a..b?x", 0, base + "/a..b", "x"},
    };
    for (const Row& r : rows) {
        std::string root, params;
        ASSERT_EQ(svc_local_root(r.path, &root, &params), r.rc) << r.path;
        if (r.rc) continue;
        EXPECT_EQ(root, r.root) << r.path;
        EXPECT_EQ(params, r.params) << r.path;
    }
    uint64_t host = 0;
    EXPECT_EQ(svc_path_host(pre + "x", &host), 1);
    EXPECT_EQ(host, 0xa1u);
    EXPECT_EQ(svc_path_host("dovranix://c/p", &host), 0);

    agent_engine* eng = new agent_engine();
    eng->num.log_level = 7;
    eng->num.log_rotate_num = 5;
    eng->num.log_max_size = 0;
    svc_entry s;
    // The last hex digit is f, followed by the suffix ull, hence the 800000000000000f expected
    // after -i.
    s.id = 0x800000000000000full;
    s.local = 1;
    // A local service gets -O even with empty parameters, and a zero log_max_size leaves out -L.
    EXPECT_EQ(svc_argv(eng, &s, "/x", "/r", "", "/l"),
              (std::vector<std::string>{"/x", "-r", "/r", "-i", "800000000000000f", "-l", "/l", "-d", "7", "-O", ""}));
    s.local = 0;
    eng->num.log_max_size = 67108864;
    EXPECT_EQ(svc_argv(eng, &s, "/x", "/r", "", "/l"),
              (std::vector<std::string>{"/x", "-r", "/r", "-i", "800000000000000f", "-l", "/l", "-d", "7", "-L", "5x64M"}));
    delete eng;
}

// Admission before any handler: a message shorter than a header is 2;
// before the own host is known (and before the services cache loaded),
// everything else is 9; afterwards an unserved type is 2. (The agent only
// listens once its own host is resolved, so a peer cannot see the 9.)
TEST(AgentAdmission, ShortNotReadyAndUnservedMessages) {
    auto* eng = new agent_engine();
    std::vector<uint8_t> buf(QOX_STOR_HDR_SIZE + 32, 0);
    qox_msg m{};
    m.data = buf.data();
    // The short message is refused as a protocol error even with no flags set, so size is checked
    // before readiness. Either flag alone is enough to get past the not-ready answer.
    struct Row {
        uint32_t flags, size, type;
        int want;
    } rows[] = {
        {0, QOX_STOR_HDR_SIZE - 1, QOX_STOR_LIST_SVC_REQ, QOX_ERR_PROTO},
        {0, QOX_STOR_HDR_SIZE, QOX_STOR_LIST_SVC_REQ, QOX_ERR_NOT_READY},
        {0, QOX_STOR_HDR_SIZE + 32, QOX_STOR_REGISTER_SVC_REQ, QOX_ERR_NOT_READY},
        {ENG_F_HOST_SET, QOX_STOR_HDR_SIZE, 0x1234, QOX_ERR_PROTO},
        {ENG_F_SVC_LOADED, QOX_STOR_HDR_SIZE, QOX_STOR_PING_REQ, QOX_ERR_PROTO},
    };
    for (const Row& r : rows) {
        // Assigned, not or-ed, so no flag carries over from the previous row.
        eng->flags = r.flags;
        qox_stor_hdr_init(buf.data(), r.size, r.type, 0);
        m.size = r.size;
        EXPECT_EQ(msg_input(&eng->svc, nullptr, &m), r.want) << std::hex << r.type << " " << r.size;
    }
    delete eng;
}

}  // namespace
