// The nginx test helper (see quarn_test/nginx.h).
#include "quarn_test/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

// Runs a private nginx in front of a FastCGI upstream: a config goes into a fresh temporary
// directory, the binary is spawned as a direct child, and the loopback ports are polled until they
// accept. The constructor repeats whole start attempts, and each retry first stops the old process
// and removes its directory. prefix_ and pid_ carry the state between starting, reading logs,
// stopping and destruction. The destructor stops the process before it prints the logs or deletes
// the directory.
extern char** environ;

namespace quarn_test {

namespace fs = std::filesystem;

namespace {

// An empty QUARN_NGINX counts as unset. The result points into the environment or at a literal, so
// it is not freed.
const char* nginx_binary() {
    const char* env = getenv("QUARN_NGINX");
    return env && *env ? env : "/usr/sbin/nginx";
}

// Readiness probe for start_once: a completed TCP connect shows that something listens on the
// port, and no request is sent. A failure to make the socket also reads as "not yet".
bool can_connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

}  // namespace

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reads back.
// Returns 0 if a step fails.
uint16_t nginx_free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

Nginx::Nginx(const NginxOptions& opts) {
    // The port can be taken between the probe and nginx's bind: try again.
    for (int attempt = 0; attempt < 5 && !ok(); attempt++) start_once(opts);
    if (!ok()) keep_logs();
}

// True only once the ports accept; port_ and port2_ are set just then. After a timeout the child
// still runs and pid_ still names it, so the next attempt or the destructor can end it.
bool Nginx::start_once(const NginxOptions& opts) {
    if (!prefix_.empty()) {
        stop();
        fs::remove_all(prefix_);
    }
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarn-nginx.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer with a terminating NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return false;
    prefix_ = buf.data();
    for (const char* d : {"conf", "logs", "tmp"}) fs::create_directories(prefix_ + "/" + d);
    uint16_t port = nginx_free_port();

    std::ostringstream c;
    if (geteuid() == 0) c << "user root;\n";   // workers keep access to the private prefix
    // The temp paths point into the prefix because nginx's built-in ones may not be writable for
    // the test's user. A client_max_body_size of 0 turns the body size check off.
    c << "worker_processes " << opts.workers << ";\n"
      << "error_log " << prefix_ << "/logs/error.log info;\n"
      << "pid " << prefix_ << "/logs/nginx.pid;\n"
      << "events { worker_connections 4096; }\n"
      << "http {\n"
      << "  access_log off;\n"
      << "  default_type application/octet-stream;\n"
      << "  client_body_temp_path " << prefix_ << "/tmp/body;\n"
      << "  fastcgi_temp_path " << prefix_ << "/tmp/fastcgi;\n"
      << "  proxy_temp_path " << prefix_ << "/tmp/proxy;\n"
      << "  uwsgi_temp_path " << prefix_ << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << prefix_ << "/tmp/scgi;\n"
      << "  client_max_body_size 0;\n"
      << "  large_client_header_buffers " << opts.header_buffers << ";\n"
      << "  keepalive_requests 1000000;\n"
      << "  upstream quarn_app {\n"
      << "    server " << opts.upstream << ";\n"
      << (opts.keepalive ? "    keepalive 64;\n    keepalive_requests 1000000;\n" : "") << "  }\n"
      << opts.extra_http << "\n"
      ;
    // 0 stands for "no second server", here, in the polling below and in port2_.
    const uint16_t port2 = opts.second_server ? nginx_free_port() : 0;
    auto server = [&](uint16_t p, bool request_buffering) {
        c << "  server {\n"
          << "    listen 127.0.0.1:" << p << ";\n";
        if (!opts.server_name.empty()) c << "    server_name " << opts.server_name << ";\n";
        if (!opts.static_root.empty()) c << "    location /static/ { root " << opts.static_root << "; }\n";
        // The upstream's keepalive pool needs fastcgi_keep_conn as well; without it the
        // application is told to close the connection after each response.
        c << "    location / {\n"
          << "      include /etc/nginx/fastcgi_params;\n"
          << "      fastcgi_pass quarn_app;\n"
          << "      fastcgi_keep_conn " << (opts.keepalive ? "on" : "off") << ";\n"
          << "      fastcgi_request_buffering " << (request_buffering ? "on" : "off") << ";\n"
          << "      fastcgi_buffering " << (opts.response_buffering ? "on" : "off") << ";\n"
          // Large transfers: nginx moves a response without buffering through
          // one buffer of fastcgi_buffer_size and a body through one of
          // client_body_buffer_size; the defaults (a page) cost a system call
          // per few KiB.
          << "      fastcgi_buffer_size 256k;\n"
          << "      fastcgi_buffers 8 256k;\n"
          << "      fastcgi_busy_buffers_size 512k;\n"
          << "      client_body_buffer_size 1m;\n"
          << "      fastcgi_read_timeout " << opts.fastcgi_timeout_s << "s;\n"
          << "      fastcgi_send_timeout " << opts.fastcgi_timeout_s << "s;\n"
          << opts.extra_location << "\n"
          << "    }\n"
          << "  }\n";
    };
    server(port, opts.request_buffering);
    // The second port has the opposite request buffering: if the first buffers bodies, this one
    // streams them, from the same nginx process.
    if (port2) server(port2, !opts.request_buffering);
    c << "}\n";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before nginx reads it.
    std::ofstream(prefix_ + "/conf/nginx.conf") << c.str();

    std::string out = prefix_ + "/logs/nginx.out";
    std::string conf = prefix_ + "/conf/nginx.conf";
    // "daemon off" keeps the master as our direct child; if it forked away, pid_ would be of no
    // use to waitpid and kill.
    std::vector<std::string> args = {nginx_binary(), "-p", prefix_ + "/", "-c", conf, "-g", "daemon off;"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in order, so stderr follows stdout into nginx.out. Messages printed before
    // error.log is open, such as config errors, land there.
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {   // it ended: port taken or bad config
            pid_ = -1;
            return false;
        }
        if (can_connect(port) && (!port2 || can_connect(port2))) {
            port_ = port;
            port2_ = port2;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string Nginx::error_log() const {
    std::string text;
    for (const char* name : {"/logs/error.log", "/logs/nginx.out"}) {
        std::ifstream f(prefix_ + name);
        if (!f) continue;
        std::stringstream ss;
        ss << f.rdbuf();
        text += ss.str();
    }
    return text;
}

// SIGQUIT asks for a graceful end. After 500 polls of 10 ms, about 5 s, SIGKILL follows, with
// about 5 s more to reap the child. True also when there was nothing to stop.
bool Nginx::stop() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGQUIT);
    for (int i = 0; i < 1000; i++) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // A reaped pid can be reused by the system, so it must not be signalled again.
            pid_ = -1;
            return true;
        }
        if (i == 500) kill(pid_, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Nginx::~Nginx() {
    stop();
    if (keep_) {
        std::cerr << "---- nginx error log (" << prefix_ << ") ----\n" << error_log() << "---- end ----\n";
    } else if (!prefix_.empty()) {
        // The error_code form reports a failed removal here instead of throwing from the
        // destructor.
        std::error_code ec;
        fs::remove_all(prefix_, ec);
    }
}

}  // namespace quarn_test
