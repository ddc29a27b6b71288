// A real nginx for tests and benchmarks: started from the Debian package in
// a private prefix (configuration, logs, temp folders), on a free loopback
// port, passing every request with fastcgi_pass to one upstream address.
// When the owner says the run failed (keep_logs), the error log is printed
// and the prefix is kept; otherwise it is removed at the end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quarn_test {

struct NginxOptions {
    std::string upstream = "127.0.0.1:9000";   // the FastCGI application
    bool keepalive = true;       // fastcgi_keep_conn on, with upstream keepalive
    bool request_buffering = false;    // fastcgi_request_buffering
    bool response_buffering = false;   // fastcgi_buffering
    int workers = 1;
    std::string static_root;     // when set: served under /static/
    std::string extra_http;      // more directives inside http { }
    std::string extra_location;  // more directives in the FastCGI location
    std::string server_name;     // server_name of the servers (SERVER_NAME); empty: none
    bool second_server = false;  // a second server on port2(), with the other request buffering
    int fastcgi_timeout_s = 300; // fastcgi_read_timeout and fastcgi_send_timeout
    // large_client_header_buffers: as scripts/cluster.sh writes it (every
    // request nginx takes fits one FastCGI record); tests of the responder
    // itself may take longer headers.
    std::string header_buffers = "3 8k";
};

class Nginx {
public:
    explicit Nginx(const NginxOptions& opts);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // True once nginx accepts connections.
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    // The second server's port (0 without one).
    uint16_t port2() const { return port2_; }
    const std::string& prefix() const { return prefix_; }
    std::string error_log() const;
    // Print the error log at the end and keep the prefix.
    void keep_logs() { keep_ = true; }
    // Stop nginx (SIGQUIT, then SIGKILL); true when it ended.
    bool stop();

private:
    bool start_once(const NginxOptions& opts);

    std::string prefix_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t port2_ = 0;
    bool keep_ = false;
};

// A loopback port that was free a moment ago.
uint16_t nginx_free_port();

}  // namespace quarn_test
