// Free-space watch of a server's storage: writes are refused while the
// filesystem is nearly full, before a write, a journal batch or a
// checkpoint can meet ENOSPC (which ends the process: nothing in a commit
// may be lost quietly).
//
// Rules every user relies on:
// - The filesystem holding `dir` is sampled (statvfs, space available to
//   the server's user) at start and every QOX_STOR_SPACE_PERIOD_MS (a
//   period, divided by QUARN_TIME_DIVISOR) on the loop that owns the watch.
// - A reserve is kept free: what deletes, commits in flight, the journals
//   and checkpoints may still need once writes are refused. It is
//   clamp(filesystem size / 32, QOX_STOR_SPACE_RESERVE_MIN, _MAX).
// - qox_stor_space_admit(bytes) counts the bytes a new write will take
//   against the last sample: it refuses with QOX_ERR_NO_SPACE (5) once they
//   would reach into the reserve, and every write from then on until a
//   sample finds the reserve and a quarter more free ("low space" mode, logged at
//   level 0 when it starts and when it ends). Nothing else changes: reads
//   and deletes go on, and writes are taken again by themselves once space
//   was freed, without a restart.
// - Journal pre-expansion (zeros ahead of a journal) stays out of the
//   reserve of every watch of the process (journal_set_space_floor).
#pragma once

#include <cstdint>

#include "qox/loop.h"

inline constexpr uint64_t QOX_STOR_SPACE_PERIOD_MS = 500;
inline constexpr uint64_t QOX_STOR_SPACE_RESERVE_MIN = 16ull << 20;
inline constexpr uint64_t QOX_STOR_SPACE_RESERVE_MAX = 1ull << 30;

struct qox_stor_space {
    char* dir;                  // a folder on the watched filesystem
    qox_timer timer;
    uint64_t reserve;           // bytes kept free
    uint64_t avail;             // available at the last sample
    uint64_t taken;             // admitted since the last sample
    uint32_t low;               // refusing writes
    uint32_t started;
    uint64_t refused;           // writes refused since start
};

// Sample `dir` now and start the periodic samples on `p`. 0, or a negative
// errno when the filesystem cannot be sampled.
[[nodiscard]] int qox_stor_space_init(qox_stor_space* s, qox_process* p, const char* dir);
// Stop the samples (on the loop that owns the watch).
void qox_stor_space_fini(qox_stor_space* s);
// 0 when a write of `bytes` may go on (they are counted), else
// QOX_ERR_NO_SPACE. A watch never started admits everything.
[[nodiscard]] uint32_t qox_stor_space_admit(qox_stor_space* s, uint64_t bytes);
// Take a sample now (also run by the timer).
void qox_stor_space_sample(qox_stor_space* s);
// The reserve kept on a filesystem of `size` bytes.
uint64_t qox_stor_space_reserve_for(uint64_t size);
