// Test-only hooks of the object server (test builds, QUARN_TEST_HOOKS).
//
// With the environment variable QUARN_OS_FAULTS=1 the daemon puts a
// fault-injecting file backend in front of its own at start-up, and
// message type 0x7f10 arms it:
//   80  u32 operation: 1 pread, 2 pwrite, 3 fdatasync, 4 data-block
//           allocation (fails as a pool that cannot grow: 5)
//   84  u32 errno the calls fail with (not 0; unused by 4)
//   88  u32 number of calls that fail
//   92  u32 length n of the path part
//   96  n   path part: only files whose path contains it fail
// The reply is the request itself. Without the variable (and in release
// builds) the type is unknown like any other.
#pragma once

#include <cstdint>

#include "qox_quarn/qox_quarn_req.h"

inline constexpr uint32_t OS_TEST_FAULT_REQ = 0x7f10;

void os_test_hooks_init(void);
// The handler of a test-only message type, or null.
qox_stor_req_fn os_test_handler(uint32_t type);
// An allocation of a block of the pool file `path` must fail (counted).
bool os_test_alloc_fails(const char* path);
