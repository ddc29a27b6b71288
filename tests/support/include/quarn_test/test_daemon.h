// The test daemon (tests/support/test_daemon.cc): a server on the daemon
// skeleton with no storage, for process tests of the skeleton and of server
// requests. Its message types besides ping (all payloads little-endian):
//
//   TEST_WAIT_REQ      u32 delay_ms, u32 error. The request waits on a wait
//                      list; a timer after delay_ms (0: never) or a SIGUSR2
//                      dump wakes it with `error`. Error 0: the request itself
//                      comes back; else a 48-byte error reply.
//   TEST_ERR_DATA_REQ  u32 error, u32 value, then n data bytes: answered with
//                      an error reply carrying the value and the n bytes.
//   TEST_PARTS_REQ     u32 n, then n bytes: echoed when all n are there.
//   TEST_ROUTE_REQ     u64 destination (0: the name server of the name),
//                      u16 name length n, u16 directory-prefix length, then
//                      the n name bytes. The daemon sends a ping through its
//                      framework client (qox_stor_submit) to the destination
//                      and answers, once the ping completed, with u32 its
//                      error (qox_stor_check_response) and u64 the
//                      destination used.
//   TEST_FW_STATE_REQ  empty. Answered with the framework client's state:
//                      u64 configuration epoch, u64 service epoch, u32
//                      registration interval, u32 number k of configuration
//                      epochs applied so far (config_changed), u32 number r
//                      of registry entries, u32 0, then k u64 epochs (at most
//                      the last 32), then r times {u64 id, u32 flags, u32 0}.
//
// The daemon runs a framework client with its own id: it registers with the
// agent named by "/var/run/quarn/.listen_addr" (the stand-in agent of
// quarn_test/standin_agent.h) and sends a performance payload of the
// engine's two counters behind the 40-byte head.
//
// Every request type checks that the message holds the parts it declares
// (else 2) and that its destination is the daemon's id (else 30). Admission
// stamps server version 1, the fixed storage epoch below and the arrival
// time.
#pragma once

#include <cstdint>

namespace quarn_test {

constexpr const char* kTestDaemon = "tests/support/quarn-test-daemon";
constexpr uint64_t kTestDaemonEpoch = 0x0102030405060708ull;

enum : uint32_t {
    TEST_WAIT_REQ = 0x7f00,
    TEST_ERR_DATA_REQ = 0x7f02,
    TEST_PARTS_REQ = 0x7f04,
    TEST_ROUTE_REQ = 0x7f06,
    TEST_FW_STATE_REQ = 0x7f08,
};

}  // namespace quarn_test
