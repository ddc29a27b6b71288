// quarn-s3-env: start one S3 stack (quarn_test/s3_cluster.h), seed users and
// buckets, run a command against it and exit with the command's status.
//
//   quarn-s3-env [--users N] [--bucket U:NAME[:CTIME]] [--link U:NAME]
//                [--conf KEY=VALUE] [--log-level N] [--gateways 2] [--storage-tmpfs MIB]
//                [--gw-env K=V] [--name-servers 2 [--ns2-first-tag HEX]] -- COMMAND [ARGS...]
//
// Users are "user<U>@example.com" (U from 1). The command sees:
//   QUARN_S3_ENDPOINT         http://127.0.0.1:<port> (nginx, request buffering on)
//   QUARN_S3_PORT, QUARN_S3_PORT_UNBUFFERED, QUARN_S3_FCGI_PORT
//   QUARN_S3_USERS            a JSON file: [{"id","email","access_key","secret"}]
//   QUARN_S3_GW_PID, QUARN_S3_NS_PID, QUARN_S3_GW_LOG, QUARN_S3_PID_FILE
//   QUARN_SYSROOT             the stack's sysroot
//   QUARN_S3_PORT_GW2         with --gateways 2: nginx of the second gateway
//   QUARN_S3_OS_PID           the object server's pid
//   QUARN_S3_NS2_PID          with --name-servers 2: the second name server's pid
//   QUARN_S3_STORAGE_DIR      with --storage-tmpfs: the servers' small filesystem
//                             ("" when it could not be mounted: not root)
// On a failure of the command the gateway's log is printed (with
// --storage-tmpfs the servers' logs too).
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_test/s3_cluster.h"

extern char** environ;

using namespace quarn_test;

namespace {

int usage() {
    std::cerr << "usage: quarn-s3-env [--users N] [--bucket U:NAME[:CTIME]] [--link U:NAME] [--conf K=V]"
                 " [--log-level N] [--gateways 2] [--storage-tmpfs MIB] [--gw-env K=V] [--name-servers 2]"
                 " [--ns2-first-tag HEX]"
                 " -- COMMAND [ARGS...]\n";
    return 2;
}

struct Seed {
    bool link_only;
    int user;
    std::string name;
    time_t ctime;
};

bool parse_seed(const std::string& v, bool link_only, Seed* s) {
    const size_t c1 = v.find(':');
    if (c1 == std::string::npos) return false;
    s->link_only = link_only;
    s->user = atoi(v.substr(0, c1).c_str());
    const size_t c2 = v.find(':', c1 + 1);
    s->name = v.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    s->ctime = c2 == std::string::npos ? time(nullptr) : static_cast<time_t>(atoll(v.c_str() + c2 + 1));
    return s->user >= 1 && !s->name.empty();
}

}  // namespace

int main(int argc, char** argv) {
    S3ClusterOptions opts;
    int nusers = 1;
    std::vector<Seed> seeds;
    int i = 1;
    for (; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        Seed s;
        if (a == "--users")
            nusers = atoi(v.c_str());
        else if (a == "--bucket" && parse_seed(v, false, &s))
            seeds.push_back(s);
        else if (a == "--link" && parse_seed(v, true, &s))
            seeds.push_back(s);
        else if (a == "--conf")
            opts.gw_conf.push_back(v);
        else if (a == "--gateways")
            opts.gateways = atoi(v.c_str());
        else if (a == "--log-level")
            opts.gw_log_level = atoi(v.c_str());
        else if (a == "--storage-tmpfs")
            opts.storage_tmpfs_mib = atoi(v.c_str());
        else if (a == "--gw-env")
            opts.gw_env.push_back(v);
        else if (a == "--name-servers")
            opts.name_servers = atoi(v.c_str());
        else if (a == "--ns2-first-tag")
            opts.ns2_first_tag = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 16));
        else
            return usage();
    }
    if (i >= argc) return usage();

    int status = 1;
    {
        S3Cluster c(opts);
        std::vector<S3User> users;
        for (int u = 1; u <= nusers; u++) users.push_back(c.add_user("user" + std::to_string(u) + "@example.com"));
        for (const Seed& s : seeds) {
            if (s.user > nusers) return usage();
            if (s.link_only)
                c.add_link(users[s.user - 1], s.name);
            else
                c.add_bucket(users[s.user - 1], s.name, s.ctime);
        }
        if (!c.wait_ready() || ::testing::Test::HasFailure()) {
            std::cerr << "quarn-s3-env: the stack did not start\n" << c.gateway().log() << "\n";
            return 1;
        }
        const std::string users_file = c.sys().path("/users.json");
        c.sys().write(users_file, s3_users_json(users));
        setenv("QUARN_S3_ENDPOINT", c.endpoint().c_str(), 1);
        setenv("QUARN_S3_PORT", std::to_string(c.port()).c_str(), 1);
        setenv("QUARN_S3_PORT_UNBUFFERED", std::to_string(c.port_unbuffered()).c_str(), 1);
        setenv("QUARN_S3_FCGI_PORT", std::to_string(c.fcgi_port()).c_str(), 1);
        setenv("QUARN_S3_USERS", users_file.c_str(), 1);
        setenv("QUARN_S3_GW_PID", std::to_string(c.gateway().pid()).c_str(), 1);
        setenv("QUARN_S3_NS_PID", std::to_string(c.ns().pid()).c_str(), 1);
        if (c.ns2()) setenv("QUARN_S3_NS2_PID", std::to_string(c.ns2()->pid()).c_str(), 1);
        setenv("QUARN_S3_OS_PID", std::to_string(c.os().pid()).c_str(), 1);
        if (opts.storage_tmpfs_mib > 0) setenv("QUARN_S3_STORAGE_DIR", c.storage_dir().c_str(), 1);
        setenv("QUARN_S3_GW_LOG", c.gateway().log_path().c_str(), 1);
        setenv("QUARN_S3_PID_FILE", c.pid_file().c_str(), 1);
        if (c.gateway2()) setenv("QUARN_S3_PORT_GW2", std::to_string(c.port_gw2()).c_str(), 1);

        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[i], nullptr, nullptr, argv + i, environ) != 0) {
            perror(argv[i]);
            return 1;
        }
        int st = 0;
        while (waitpid(pid, &st, 0) < 0) {
        }
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (status != 0) {
            std::cerr << "---- gateway log ----\n" << c.gateway().log() << "\n---- end ----\n";
            if (c.gateway2()) std::cerr << "---- second gateway log ----\n" << c.gateway2()->log() << "\n---- end ----\n";
            std::cerr << "---- nginx log ----\n" << c.nginx().error_log() << "\n---- end ----\n";
            if (opts.storage_tmpfs_mib > 0) {
                std::cerr << "---- name server log ----\n" << c.ns().log() << "\n---- end ----\n";
                std::cerr << "---- object server log ----\n" << c.os().log() << "\n---- end ----\n";
            }
        }
    }
    return status;
}
