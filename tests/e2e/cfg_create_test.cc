// The configuration root that `quarn-ctl create` writes is the one that
// quarncfg-service loads and serves: services with their partitions, the
// empty host list, the id counter after the last service, the cluster id
// and the digest key made from the typed password.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qox_quarn/fw_format.h"
#include "qox_quarn/stor_env.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_cfg/cfg_msg.h"
#include "quarn_test/client.h"
#include "quarn_test/harness.h"

namespace {

using namespace quarn_test;

// Run quarn-ctl with `args` and `input` on its standard input; its exit
// status, with its error output in *err.
int run_ctl(const Sysroot& sys, const std::vector<std::string>& args, const std::string& input, std::string* err) {
    std::string base = sys.path("/logs/ctl");
    sys.write(base + ".in", input);
    std::string prog = binary("ctl/quarn-ctl");
    pid_t pid = fork();
    if (pid == 0) {
        int in = open((base + ".in").c_str(), O_RDONLY);
        int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> argv{const_cast<char*>(prog.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    *err = sys.read(base + ".out");
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(CfgCreate, TheRootThatCreateWritesLoadsAndServes) {
    if (geteuid() != 0) GTEST_SKIP() << "create runs as root only";
    Sysroot sys;
    // create writes as the user quarn, which must reach the folder.
    ASSERT_EQ(chmod(sys.root().c_str(), 0755), 0);
    std::string root = sys.path("/var/lib/quarn/configuration");
    std::string err;
    int rc = run_ctl(sys, {"create", "-n", sys.cluster(), "-r", root, "-c", "dovranix://" + sys.cluster() + "/shared 2 1", "-P"},
                     "cluster password\n", &err);
    ASSERT_EQ(rc, 0) << err;

    uint16_t port = free_port();
    sys.write(root + "/services/ffffffffffffffff/control/listen_addr", "127.0.0.1:" + std::to_string(port) + "\n");
    Daemon& d = sys.start("cfg/quarncfg-service", {"-r", root});
    ASSERT_TRUE(d.wait_log("configuration loaded")) << d.log();

    // This process's library takes the key create made (it notices the
    // replaced key file).
    std::filesystem::copy_file(root + "/auth_digest.key", sys.keys_dir() + "/auth_digest.key",
                               std::filesystem::copy_options::overwrite_existing);
    uint8_t cluster_id[16];
    ASSERT_EQ(qox_stor_parse_cluster_id(sys.read(root + "/.id").c_str(), cluster_id), 0);
    Client client(cluster_id);

    std::vector<uint8_t> m(QOX_STOR_LSC_REQ_SIZE);
    qox_stor_hdr_init(m.data(), QOX_STOR_LSC_REQ_SIZE, QOX_STOR_LIST_SVC_CFG_REQ, 0);
    qox_stor_lsc_req_encode(m.data(), 0, 0);
    auto r = client.call(port, m);
    ASSERT_EQ(r->code(), 0u);
    qox_stor_list_page rsp;
    uint32_t len = static_cast<uint32_t>(r->bytes.size());
    ASSERT_EQ(qox_stor_lsc_rsp_decode(r->bytes.data(), len, &rsp), 0u);
    EXPECT_EQ(rsp.epoch, 1u);
    ASSERT_EQ(rsp.count, 3u);
    struct Want {
        uint64_t id, low, high;
    } want[] = {{0x0800000000000000ull, 0, 0x7fffffff},
                {0x0800000000000001ull, 0x80000000, 0xffffffff},
                {0x1000000000000002ull, 0, 0xffffffff}};
    uint32_t off = QOX_STOR_LSC_RSP_FIXED;
    for (const Want& w : want) {
        qox_stor_svc_cfg_entry e;
        uint32_t used = 0;
        ASSERT_EQ(qox_stor_cfg_entry_decode(r->bytes.data(), len, off, &e, &used), 0u);
        off += used;
        char path[128];
        snprintf(path, sizeof(path), "dovranix://%s/shared/services/%016llx", sys.cluster().c_str(),
                 static_cast<unsigned long long>(w.id));
        EXPECT_EQ(e.id, w.id);
        EXPECT_EQ(e.part.lo, w.low);
        EXPECT_EQ(e.part.hi, w.high);
        EXPECT_EQ(e.path, path);
    }

    // No hosts yet; the next id follows the last service.
    std::vector<uint8_t> hm(QUARN_CFG_LIST_HOSTS_REQ_SIZE);
    quarn_cfg_list_hosts_req hr{0, 0};
    quarn_cfg_list_hosts_req_encode(&hr, hm.data());
    auto h = client.call(port, hm);
    ASSERT_EQ(h->code(), 0u);
    quarn_cfg_list_hosts_rsp hrsp;
    ASSERT_EQ(quarn_cfg_list_hosts_rsp_decode(h->bytes.data(), static_cast<uint32_t>(h->bytes.size()), &hrsp), 0u);
    EXPECT_EQ(hrsp.count, 0u);
    EXPECT_EQ(hrsp.epoch, 1u);
    std::vector<uint8_t> g(QUARN_CFG_GEN_ID_REQ_SIZE);
    quarn_cfg_gen_id_req_encode(g.data());
    auto id = client.call(port, g);
    ASSERT_EQ(id->code(), 0u);
    quarn_cfg_gen_id_rsp gr;
    ASSERT_EQ(quarn_cfg_gen_id_rsp_decode(id->bytes.data(), static_cast<uint32_t>(id->bytes.size()), &gr), 0u);
    EXPECT_EQ(gr.id, 4u);

    // A host added through the service lands in the file create made.
    std::string uri = "dovranix://" + sys.cluster();
    quarn_cfg_ctl_host_req add{QOX_STOR_ADD_HOST_OP, 4, "host-4", uri};
    std::vector<uint8_t> am(quarn_cfg_ctl_host_req_size(&add));
    quarn_cfg_ctl_host_req_encode(&add, am.data());
    ASSERT_EQ(client.call(port, am)->code(), 0u);
    EXPECT_EQ(sys.read(root + "/hosts.cfg.2"), "0000000000000004|host-4|dovranix://" + sys.cluster() + "#\n");
}

}  // namespace
