// A whole S3 stack for process tests: a private sysroot, the stand-in host
// agent, one real name server and one real object server (each owning the
// whole tag space), the gateway `quarns3` and a Debian nginx in front of it.
//
// nginx listens on two loopback ports: port() with request buffering (the
// default of nginx), port_unbuffered() without. Both pass every request
// with fastcgi_pass to the gateway, with server_name 127.0.0.1 (clients
// address the stack as http://127.0.0.1:<port>, path style),
// client_max_body_size 0 and FastCGI time-outs above the gateway's.
//
// Users and buckets are seeded through a client API in the test process,
// writing the records the account tasks write (user record, e-mail entry,
// bucket record, owner link). The program `quarn-s3-env` starts one stack
// and runs a command (a Python client script) against it; see
// tests/e2e/s3/README.md.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarn_test/harness.h"
#include "quarn_test/nginx.h"
#include "quarn_test/standin_agent.h"

struct quarn_api;
struct quarn_op;

namespace quarn_test {

struct S3User {
    std::string id;         // 16 hex digits
    std::string email;
    std::string access_key; // 20 characters
    std::string secret;     // 40 characters
};

struct S3ClusterOptions {
    int gw_log_level = 7;
    std::vector<std::string> gw_conf;       // lines of the gateway's gw.conf
    std::vector<std::string> gw_env;        // extra environment of the gateway
    std::vector<std::string> gw_args;       // extra arguments of the gateway
    bool announce_storage = true;           // configure the servers at the agent
    bool start_gateway = true;
    int fastcgi_timeout_s = 600;            // nginx's, above the gateway's
    std::string static_root;                // nginx serves <root>/static/ under /static/
    int nginx_workers = 1;
    // 2: a second gateway (its own service id and FastCGI port) behind an
    // nginx of its own on port_gw2(), over the same storage: requests
    // through either see the other's changes only through the storage.
    int gateways = 1;
    // > 0: the name and object servers keep their storage on one tmpfs of
    // this many MiB (a small disk that a test can fill; storage_dir()).
    // Mounting needs root: without it storage_dir() stays empty and the
    // servers use the sysroot's filesystem.
    int storage_tmpfs_mib = 0;
    // 2: a second name server (kNs2Id) owning the tags from ns2_first_tag
    // on, the first one the tags below: one of them can be down while
    // requests find the other's names.
    int name_servers = 1;
    uint32_t ns2_first_tag = 0x80000000u;
};

class S3Cluster {
public:
    static constexpr uint64_t kNsId = 0x0800000000000001ull;
    static constexpr uint64_t kNs2Id = 0x0800000000000002ull;
    static constexpr uint64_t kOsId = 0x1000000000000001ull;
    static constexpr uint64_t kGwId = 0x8000000000000001ull;
    static constexpr uint64_t kGw2Id = 0x8000000000000002ull;

    explicit S3Cluster(const S3ClusterOptions& opts = {});
    ~S3Cluster();
    S3Cluster(const S3Cluster&) = delete;
    S3Cluster& operator=(const S3Cluster&) = delete;

    Sysroot& sys() { return *sys_; }
    StandInAgent& agent() { return *agent_; }
    Daemon& gateway() { return *gw_; }
    Daemon& ns() { return *ns_; }
    Daemon& os() { return *os_; }
    // The second name server (null without one).
    Daemon* ns2() { return ns2_; }
    Nginx& nginx() { return *nginx_; }
    // The second gateway (null without one) and its nginx port.
    Daemon* gateway2() { return gw2_; }
    uint16_t port_gw2() const { return port_gw2_; }

    // The small filesystem of storage_tmpfs_mib ("" when there is none).
    const std::string& storage_dir() const { return storage_dir_; }

    uint16_t port() const { return port_; }
    uint16_t port_unbuffered() const { return port2_; }
    uint16_t fcgi_port() const { return fcgi_port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string pid_file() const;
    std::string gw_root() const;

    // Kill the name or object server (kNsId, kNs2Id, kOsId) with SIGKILL and start
    // it again on its storage, as a supervisor would after a crash; the
    // new process, once it listens (unless `wait_listening` is false).
    Daemon& restart_server(uint64_t id, bool wait_listening = true);
    // The port the name or object server listens on.
    uint16_t server_port(uint64_t id) const;
    // The servers join the agent's configuration (when the stack was made
    // without them).
    void announce_storage();
    // Start the gateway (when the stack was made without it).
    Daemon& start_gateway();
    // Until a GET on the service answers something other than 503.
    bool wait_ready();

    // ---- seeding (through the client API of this process) ----
    S3User add_user(const std::string& email);
    // The bucket record (owned by `owner`) and, with `link`, its owner link.
    void add_bucket(const S3User& owner, const std::string& name, time_t ctime, bool link = true);
    // An owner link without a bucket record (or to another user's bucket).
    void add_link(const S3User& user, const std::string& bucket);
    // A name record with data (name-only put) and the record flags given
    // (0x10: the name ends with a version suffix). 0 or the error.
    uint32_t put_name(const std::string& name, const std::string& data, uint32_t prefix_len, uint32_t rec_flags = 0);
    // An object of 1 to 4031 bytes (its data travels inline) under a name
    // record with data `name_data` and the record flags given, replacing
    // the name. 0 or the error.
    uint32_t put_object(const std::string& name, const std::string& object, const std::string& name_data,
                        uint32_t prefix_len, uint32_t rec_flags = 0);
    // The names under a directory (its prefix, e.g. "/tmp/"), in order; the
    // error of the listing in `err` (8: no such directory, an empty list).
    std::vector<std::string> list_names(const std::string& dir, uint32_t* err = nullptr);

private:
    void start_servers();
    void mount_storage(const std::string& dir, const std::string& name);
    void unmount_storage();
    void start_nginx();
    uint32_t run_put(const std::string& name, const std::string& data, uint32_t prefix_len, uint32_t rec_flags = 0);

    S3ClusterOptions opts_;
    std::unique_ptr<Sysroot> sys_;
    std::unique_ptr<StandInAgent> agent_;
    Daemon* ns_ = nullptr;
    Daemon* ns2_ = nullptr;
    Daemon* os_ = nullptr;
    Daemon* gw_ = nullptr;
    Daemon* gw2_ = nullptr;
    std::unique_ptr<Nginx> nginx_;
    std::unique_ptr<Nginx> nginx2_;
    uint16_t fcgi_port2_ = 0, port_gw2_ = 0;
    uint16_t port_ = 0, port2_ = 0, fcgi_port_ = 0, ns_port_ = 0, ns2_port_ = 0, os_port_ = 0;
    std::string storage_dir_;
    std::vector<std::string> mounts_;   // unmounted at the end, last first
    struct Api;
    std::unique_ptr<Api> api_;
};

// One GET through nginx (Host 127.0.0.1, a connection of its own): the
// status (0 when nothing answered) and the body.
struct HttpStatus {
    int status = 0;
    std::string body;
};
HttpStatus http_get_status(uint16_t port, const std::string& path);

// Write the users as JSON: [{"id":..,"email":..,"access_key":..,"secret":..}].
std::string s3_users_json(const std::vector<S3User>& users);

}  // namespace quarn_test
