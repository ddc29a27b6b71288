// ./run.sh's cluster (scripts/cluster.sh) in a temporary folder on free
// ports, built from this build tree: every step of the administrator's road
// leaves what it must (files, modes, owners, processes and their users), a
// second start while it runs changes nothing, stop ends every process, and a
// start after stop brings back the same cluster. When the S3 road is
// complete (gateway, administration tool, name and object servers), S3
// clients write through nginx and every object reads back byte-exact after
// stop and start; the gateway's S3 client scripts that need no more of a
// stack than users and their buckets run against the cluster unchanged,
// and every version of every object of every user reads back the same
// after stop and start.
#include <chrono>
#include <regex>
#include <thread>

#include "quarn_test/http_client.h"
#include "run_sh_cluster.h"

namespace {

using namespace run_sh;

class RunSh : public RunShCluster {};

TEST_F(RunSh, StartStopAndStartAgain) {
    gw_count_ = 2;   // two gateways behind the one endpoint
    // What another user may have left in place of the servers' ledger
    // folder: a link to a folder of its own, which the start must not
    // follow.
    const std::string decoy = dir_ + "/decoy";
    fs::create_directories(decoy);
    fs::permissions(decoy, fs::perms::owner_all);
    fs::create_directories(path("/var/run/quarn"));
    fs::create_directory_symlink(decoy, path("/var/run/quarn/space"));
    Result r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string cluster_name = "127.0.0.1:" + std::to_string(cfg_port_);
    for (const std::string& line : {"== quarn-ctl create -P -n " + cluster_name, std::string("configuration made at "),
                                    std::string("== quarncfg-service -u quarn -D"), std::string("laid out "),
                                    std::string("host 1 added"), std::string("== quarn-agent"),
                                    std::string("== nginx on 127.0.0.1:" + std::to_string(http_port_)),
                                    "S3 endpoint:     http://127.0.0.1:" + std::to_string(http_port_)})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    // The host's files, folders and copies of the programs.
    EXPECT_EQ(read_text(path("/etc/dovranix/host_id")), "1\n");
    EXPECT_EQ(read_text(path("/etc/dovranix/auth.modules")), "digest\nsimple\n");
    for (const char* f : {"/usr/bin/quarn-ctl", "/usr/bin/quarncfg-service", "/usr/bin/quarn-agent", "/usr/bin/quarnns",
                          "/usr/bin/quarnos", "/usr/lib/quarn/libqox_platform.so", "/usr/lib/quarn/libdovranix_auth.so",
                          "/usr/libexec/quarn/libdovranix_auth_digest.so", "/usr/libexec/quarn/libdovranix_auth_simple.so"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path(f)))) << f;
    // Copies find their libraries beside them, not in the build tree.
    Result rp = shell("readelf -d " + quote(path("/usr/bin/quarn-agent")));
    EXPECT_NE(rp.out.find("[$ORIGIN/../lib/quarn]"), std::string::npos) << rp.out;
    EXPECT_EQ(rp.out.find(build_dir()), std::string::npos) << rp.out;
    EXPECT_EQ(owner(path("/var/run/quarn")), "1775 root:quarn");
    // The name and object servers' free-space ledger: only root, whom the
    // agent runs them as, writes its folder and files.
    EXPECT_EQ(owner(path("/var/run/quarn/space")), "0755 root:root");
    EXPECT_EQ(owner(decoy), "0700 root:root");
    EXPECT_EQ(owner(path("/var/log/quarn")), "0775 root:quarn");
    EXPECT_EQ(owner(path("/secrets/cluster-password")), "0600 root:root");
    EXPECT_GE(read_text(path("/secrets/cluster-password")).size(), 30u);
    EXPECT_TRUE(fs::is_directory(path("/var/lib/quarn/local")));
    EXPECT_TRUE(fs::is_directory(path("/var/lib/quarn/services/0000000000000000/control")));
    // Installed below trace level: the agent and its services at level 2.
    EXPECT_EQ(read_text(path("/var/lib/quarn/quarn-agent.cfg")),
              "log_dir = " + path("/var/log/quarn") + "\nlog_level = 2\n");
    EXPECT_EQ(read_text(path("/mnt/quarn/.dovranix.info/clustername")), "quarn\n");
    EXPECT_EQ(read_text(path("/proc/mounts")), "dovranix://quarn " + path("/mnt/quarn") + " fuse rw 0 0\n");
    EXPECT_EQ(read_text(path("/var/lib/quarn/name")), cluster_name);
    EXPECT_EQ(read_text(path("/var/lib/quarn/.id")), read_text(path("/var/lib/quarn/configuration/.id")));
    EXPECT_EQ(read_text(path("/var/lib/quarn/configuration/services/ffffffffffffffff/control/listen_addr")),
              cluster_name + "\n");

    // The processes, and who they run as.
    pid_t cfg = live(path("/var/run/quarn/ffffffffffffffff.pid"));
    pid_t agent = live(path("/var/run/quarn/0000000000000000.pid"));
    pid_t nginx = live(path("/var/run/nginx.pid"));
    ASSERT_GT(cfg, 0);
    ASSERT_GT(agent, 0);
    ASSERT_GT(nginx, 0);
    EXPECT_EQ(proc_user(cfg), "quarn");
    EXPECT_EQ(proc_user(agent), "root");
    EXPECT_EQ(read_text(path("/var/run/quarn/.listen_addr")), "127.0.0.1:" + std::to_string(agent_port_ + 1));
    std::string cfg_out = ctl("get-config");
    EXPECT_NE(cfg_out.find("1 127.0.0.1:" + std::to_string(agent_port_) + "  dovranix://quarn/cluster1"),
              std::string::npos)
        << cfg_out;
    EXPECT_NE(cfg_out.find("0800000000000001     NS  dovranix://quarn/cluster1/services/0800000000000001"),
              std::string::npos)
        << cfg_out;
    {
        HttpClient http(http_port_);
        HttpResponse resp = http.request("GET", "/");
        EXPECT_NE(resp.status, 0) << "nginx does not answer on " << http_port_;
        // Presigned URLs: their signatures never reach the access log, and
        // the web server's logs are not for every local user.
        http.request("GET", "/?AWSAccessKeyId=AK&Expires=1&Signature=SeCrEtSiGnAtUrE");
        http.request("GET", "/b/k?X-Amz-Signature=AnOtHeRsEcReT&X-Amz-Expires=60");
    }
    EXPECT_EQ(owner(path("/var/log/nginx")).substr(0, 5), "0750 ");
    {
        std::string access;
        for (int i = 0; i < 50 && access.find("X-Amz-Signature=-&") == std::string::npos; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            access = read_text(path("/var/log/nginx/access.log"));
        }
        EXPECT_NE(access.find("GET /?AWSAccessKeyId=AK&Expires=1&Signature=- HTTP/1.1"), std::string::npos) << access;
        EXPECT_NE(access.find("X-Amz-Signature=-&"), std::string::npos) << access;
        EXPECT_EQ(access.find("SeCrEtSiGnAtUrE"), std::string::npos) << access;
        EXPECT_EQ(access.find("AnOtHeRsEcReT"), std::string::npos) << access;
    }
    // The summary's tool lines run as printed: they name the cluster's
    // folder, which the tools need (outside it they look for an installed
    // host's files).
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("tools: +(QUARN_SYSROOT=\\S+ \\S+/quarn-ctl agent-status)\n")))
            << r.out;
        Result t = shell(m[1].str() + " </dev/null");
        EXPECT_EQ(t.status, 0) << t.out;
        EXPECT_NE(t.out.find("0800000000000000"), std::string::npos) << t.out;
        EXPECT_EQ(t.out.find("set cluster name"), std::string::npos) << t.out;
    }
    // The agent placed every configured server and started the gateway.
    for (const char* up : {"NS 0800000000000000 up", "NS 0800000000000001 up", "OS 1000000000000002 up"})
        EXPECT_NE(r.out.find(up), std::string::npos) << up << "\n" << r.out;
    EXPECT_GT(live(path("/var/run/quarn/0800000000000000.pid")), 0);
    EXPECT_GT(live(path("/var/run/quarn/1000000000000002.pid")), 0);
    for (const char* pid_file : {"/var/run/quarn/0000000000000000.pid", "/var/run/quarn/0800000000000000.pid"}) {
        std::string cmdline = read_text("/proc/" + std::to_string(live(path(pid_file))) + "/cmdline");
        EXPECT_NE(cmdline.find(std::string("-d\0002\000", 5)), std::string::npos) << pid_file;
    }
    // Two gateways behind one endpoint: one upstream, kept-alive connections,
    // nginx with a worker per core.
    if (have("quarns3")) {
        EXPECT_NE(r.out.find("S3 endpoint:     http://127.0.0.1:" + std::to_string(http_port_) + "  (2 gateways: 127.0.0.1:" +
                             std::to_string(gw_port_) + ", 127.0.0.1:" + std::to_string(gw_port_ + 1) + ")"),
                  std::string::npos)
            << r.out;
        const std::string conf = read_text(path("/etc/nginx/nginx.conf"));
        for (const std::string& line : {std::string("worker_processes auto;"), std::string("keepalive 64;"),
                                        "server 127.0.0.1:" + std::to_string(gw_port_) + " max_fails=0;",
                                        "server 127.0.0.1:" + std::to_string(gw_port_ + 1) + " max_fails=0;"})
            EXPECT_NE(conf.find(line), std::string::npos) << line << "\n" << conf;
        EXPECT_EQ(conf.find("upstream quarns3_1"), std::string::npos) << conf;
    }
    // A step whose program is missing says so.
    if (!have("quarns3")) {
        EXPECT_NE(r.out.find("SKIPPED: quarns3 is not built yet"), std::string::npos) << r.out;
    }
    if (!have("quarn-s3-admin")) {
        EXPECT_NE(r.out.find("SKIPPED: quarn-s3-admin is not built yet"), std::string::npos) << r.out;
    }

    // A second start while everything runs changes nothing.
    r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("programs not installed again: the cluster runs"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("configuration exists at"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("this host is in the cluster already"), std::string::npos) << r.out;
    EXPECT_EQ(live(path("/var/run/quarn/ffffffffffffffff.pid")), cfg);
    EXPECT_EQ(live(path("/var/run/quarn/0000000000000000.pid")), agent);
    EXPECT_EQ(live(path("/var/run/nginx.pid")), nginx);

    // The S3 road, when every program of it exists.
    bool s3 = s3_ready();
    const std::string s3_script = std::string(QUARN_SOURCE_TREE) + "/tests/e2e/s3_clients.py";
    const std::string s3_run = "python3 " + quote(s3_script) + " " + quote(dir_) + " ";
    if (s3) {
        EXPECT_EQ(owner(path("/secrets/s3-credentials")), "0600 root:root");
        EXPECT_NE(r.out.find("access key:"), std::string::npos) << r.out;
        Result w = shell(s3_run + "write");
        if (w.status == kNotServed) {
            std::cerr << "S3 clients not run: " << w.out;
            s3 = false;
        } else {
            ASSERT_EQ(w.status, 0) << w.out;
            // The servers that stored the objects share their ledger there.
            int ledgers = 0;
            for (const auto& e : fs::directory_iterator(path("/var/run/quarn/space"))) {
                EXPECT_EQ(owner(e.path()), "0644 root:root") << e.path();
                ledgers++;
            }
            EXPECT_GE(ledgers, 1);
        }
    } else {
        std::cerr << "S3 clients not run: the S3 road is not complete in this build\n";
    }
    // stop ends every process of the cluster.
    std::string id_before = read_text(path("/var/lib/quarn/.id"));
    std::string pw_before = read_text(path("/secrets/cluster-password"));
    r = cluster("stop");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(kill(cfg, 0), -1);
    EXPECT_EQ(kill(agent, 0), -1);
    EXPECT_EQ(kill(nginx, 0), -1);
    EXPECT_FALSE(fs::exists(path("/var/run/quarn/.listen_addr")));
    r = cluster("stop");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("quarn-agent: not running"), std::string::npos) << r.out;

    // Started again: the same cluster, its password and its data.
    r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("configuration exists at"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("shared storage laid out at"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cluster password made"), std::string::npos) << r.out;
    EXPECT_EQ(read_text(path("/var/lib/quarn/.id")), id_before);
    EXPECT_EQ(read_text(path("/secrets/cluster-password")), pw_before);
    EXPECT_GT(live(path("/var/run/quarn/ffffffffffffffff.pid")), 0);
    EXPECT_GT(live(path("/var/run/quarn/0000000000000000.pid")), 0);
    cfg_out = ctl("get-config -H");
    EXPECT_NE(cfg_out.find("1 127.0.0.1:" + std::to_string(agent_port_)), std::string::npos) << cfg_out;
    if (s3_ready()) {
        EXPECT_NE(r.out.find("S3 user exists"), std::string::npos) << r.out;
    }
    if (s3) {
        Result c = shell(s3_run + "check");
        EXPECT_EQ(c.status, 0) << c.out;
    }
    r = cluster("stop");
    EXPECT_EQ(r.status, 0) << r.out;
}

// The gateway's own S3 client scripts, unchanged, against the cluster; then
// stop and start: every bucket, version and delete marker of every user is
// there again, each version byte-exact. The scripts take minutes: each of
// these tests runs a third of them on a cluster of its own.
constexpr int kScriptShards = 3;

class RunShScripts : public RunShCluster, public ::testing::WithParamInterface<int> {};

TEST_P(RunShScripts, GatewayScriptsThenStopAndStart) {
    Result r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    if (!s3_ready()) GTEST_SKIP() << "the S3 road is not complete in this build:\n" << r.out;
    const std::string scripts =
        "python3 " + quote(std::string(QUARN_SOURCE_TREE) + "/tests/e2e/run_sh_s3_scripts.py") + " " + quote(dir_);
    Result g = shell("QUARN_RUNSH_SHARD=" + std::to_string(GetParam()) + "/" + std::to_string(kScriptShards) + " " +
                     scripts);
    EXPECT_EQ(g.status, 0) << g.out;
    std::cerr << g.out;
    Result sn = shell(scripts + " snapshot");
    ASSERT_EQ(sn.status, 0) << sn.out;
    std::cerr << sn.out;

    r = cluster("stop");
    ASSERT_EQ(r.status, 0) << r.out;
    r = cluster("start");
    ASSERT_EQ(r.status, 0) << r.out;
    Result c = shell(scripts + " check");
    EXPECT_EQ(c.status, 0) << c.out;
    std::cerr << c.out;
    r = cluster("stop");
    EXPECT_EQ(r.status, 0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Shards, RunShScripts, ::testing::Range(0, kScriptShards));

TEST_F(RunSh, AClosedCloneGetsAFolderEveryUserReaches) {
    // The script run from a clone under a folder closed to other users (as
    // /root or a mktemp -d folder), with no QUARN_SYSROOT: the default
    // folder is one the gateway's user reaches, named on the first line.
    std::string clone = dir_ + "/closed/quarn";
    fs::create_directories(clone + "/scripts");
    fs::copy_file(script(), clone + "/scripts/cluster.sh");
    ASSERT_EQ(chmod((dir_ + "/closed").c_str(), 0700), 0);
    Result r = shell("env -u QUARN_SYSROOT QUARN_BUILD_DIR=" + quote(dir_ + "/no-build") + " bash " +
                     quote(clone + "/scripts/cluster.sh") + " start");
    EXPECT_EQ(r.status, 1) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("== host folder (/var/lib/quarn-run/quarn-[0-9a-f]{8})\n")))
        << r.out;
    std::string folder = m[1].str();
    EXPECT_NE(r.out.find("the clone's folder " + clone + " is closed to other users"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no build in " + dir_ + "/no-build"), std::string::npos) << r.out;
    EXPECT_EQ(shell("runuser -u quarns3 -- test -x " + quote(folder)).status, 0);
    fs::remove_all(folder);
}

TEST_F(RunSh, AFolderTheGatewayCannotReachIsRefused) {
    std::string closed = dir_ + "/closed";
    fs::create_directories(closed + "/cluster");
    ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
    Result r = shell("env QUARN_SYSROOT=" + quote(closed + "/cluster") + " QUARN_BUILD_DIR=" + quote(build_dir()) +
                  " bash " + quote(script()) + " start");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the user quarns3 cannot reach " + closed + "/cluster"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("choose a folder every user can reach"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(closed + "/cluster/usr"));
}

}  // namespace
