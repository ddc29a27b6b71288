// An RPC client for process tests: its own loop thread and client engine
// (cluster id and authentication module of the test's choosing), one
// connection per port on 127.0.0.1, and calls made from the test thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qox/loop.h"
#include "qox/rpc.h"

namespace quarn_test {

struct Reply {
    std::atomic<bool> done{false};
    uint32_t status = 0;            // the call's status word (bit 31: the engine's code)
    std::vector<uint8_t> bytes;     // the reply or error reply, when one came
    bool has_reply = false;
    uint32_t code() const { return status & 0x7fffffffu; }
};

class Client {
public:
    // `module`: the authentication module the client insists on ("" none).
    Client(const uint8_t cluster_id[16], const std::string& module = "digest");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A storage request: the 80-byte header (length, type, version 1,
    // destination) and `payload`.
    static std::vector<uint8_t> request(uint32_t type, uint64_t dest, const std::vector<uint8_t>& payload = {});

    // Send `frame` (its length field is left as given) to 127.0.0.1:port; a
    // transaction id is filled in when the frame holds one.
    std::shared_ptr<Reply> call_async(uint16_t port, std::vector<uint8_t> frame);
    // Wait for the reply (false when none came within the bound).
    static bool wait(const std::shared_ptr<Reply>& r);
    std::shared_ptr<Reply> call(uint16_t port, std::vector<uint8_t> frame);
    // Drop the connection to `port` (the next call connects again).
    void reset(uint16_t port);
    // Calls to `port` go to `ip` (another loopback address) instead of
    // 127.0.0.1; set before the first call to that port.
    void route(uint16_t port, const std::string& ip) { routes_[port] = ip; }

    void on_loop(const std::function<void()>& fn);
    qox_rpc_engine* engine() { return &eng_; }

private:
    qox_rpc* client_for(uint16_t port);

    qox_process proc_{};
    qox_rpc_engine eng_{};
    std::map<uint16_t, qox_rpc*> rpcs_;
    std::map<uint16_t, std::string> routes_;
};

}  // namespace quarn_test
