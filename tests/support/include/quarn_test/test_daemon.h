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
};

}  // namespace quarn_test
