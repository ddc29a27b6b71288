// Free-space watch of a server's storage: writes are refused while the
// filesystem is nearly full, before a write, a journal batch or a
// checkpoint can meet ENOSPC. (When they meet it all the same, the disk
// filled by another program, a journal batch or checkpoint write waits and
// is written again once there is space: nothing in a commit is lost, and
// the process goes on.)
//
// Rules every user relies on:
// - A reserve is kept free: what deletes, commits in flight, the journals
//   and checkpoints may still need once writes are refused. It is
//   clamp(filesystem size / 32, QOX_STOR_SPACE_RESERVE_MIN, _MAX). No
//   client write may take any of it; what the servers write on their own
//   (journal batches of deletes, checkpoints, recreated journals) lives on
//   it while writes are refused.
// - Several servers of a host often share one filesystem. What each one
//   has admitted and not yet written is kept in a ledger every watch of the
//   host on that filesystem maps ("/var/run/quarn/space/space-<device>", one
//   slot of 64 bytes a watch, held by a lock on the slot so that the slots
//   of ended processes count for nothing). A watch that cannot map the
//   ledger counts its own bytes only (logged at level 1) and keeps its
//   reserve by its own statvfs looks.
// - Only the servers' user writes the ledger: its folder must be a folder
//   of that user (or root) and the file a regular file of that user with
//   one link, neither writable by group or others; anything else is
//   refused (logged at level 0). The slot of a watch only publishes what
//   the watch counts in memory, again at every sample; another slot counts
//   for at most the filesystem's size. The file's size is looked at before
//   every use: a ledger cut short under a running server is dropped
//   (level 0) and the watch counts its own bytes from then on.
// - qox_stor_space_admit(bytes) publishes the bytes a new write will take
//   in the watch's slot, then compares the space available now (statvfs)
//   minus every live slot's bytes with the reserve: a write that would reach
//   into it is refused with QOX_ERR_NO_SPACE (5), and so is every write
//   from then on until a sample finds the reserve and a quarter more free
//   ("low space" mode, logged at level 0 when it starts and when it ends).
//   Two watches admitting at the same moment each see the other's bytes
//   (published first): at worst both refuse, never both take the same
//   space. Nothing else changes: reads and deletes go on, and writes are
//   taken again by themselves once space was freed, without a restart.
// - An object's data known as a whole before it comes (an upload of known
//   length) is admitted at once and must leave the reserve and a quarter
//   more (qox_stor_space_admit_whole); the name that completes such an upload
//   goes on in low-space mode down to half the reserve
//   (qox_stor_space_admit_completion_req).
// - The admitted bytes count until the request that took them ends: by
//   then its data and its commit's journal batch are in the files, where
//   statvfs sees them (qox_stor_space_admit_req: released by the request's
//   end).
// - Samples (statvfs) are also taken every QOX_STOR_SPACE_PERIOD_MS (a
//   period, divided by QUARN_TIME_DIVISOR) on the loop that owns the watch:
//   they end low-space mode.
// - Journal pre-expansion (zeros ahead of a journal) stays out of the
//   reserve and out of what the ledger holds (journal_set_space_floor,
//   qox_stor_space_hold).
#pragma once

#include <cstdint>

#include "qox/loop.h"

inline constexpr uint64_t QOX_STOR_SPACE_PERIOD_MS = 500;
inline constexpr uint64_t QOX_STOR_SPACE_RESERVE_MIN = 16ull << 20;
inline constexpr uint64_t QOX_STOR_SPACE_RESERVE_MAX = 1ull << 30;

// The ledger: 128 slots of 64 bytes; slot 0 holds the magic, a watch's slot
// its pending bytes (u64 at 0, little-endian, updated atomically) and its
// pid (u32 at 8, for whoever reads the file).
inline constexpr uint32_t QOX_STOR_SPACE_SLOTS = 128;
inline constexpr uint32_t QOX_STOR_SPACE_SLOT_SIZE = 64;

struct qox_stor_space_ledger {
    int fd;                     // -1: no ledger
    uint8_t* map;
    uint32_t slot;              // ours (1..QOX_STOR_SPACE_SLOTS-1)
    uint64_t local;             // our pending bytes (published in the slot)
    uint64_t cap;               // the filesystem's size: no slot counts for more
};

struct qox_stor_space;
struct qox_stor_req;

struct qox_stor_space {
    char* dir;                  // a folder on the watched filesystem
    qox_timer timer;
    uint64_t reserve;           // bytes kept free
    uint64_t avail;             // available at the last look
    uint32_t low;               // refusing writes
    uint32_t started;
    uint64_t refused;           // writes refused since start
    qox_stor_space_ledger ledger;
};

// Map the ledger of the filesystem holding `dir`, sample it now and start
// the periodic samples on `p`. 0, or a negative errno when the filesystem
// cannot be sampled.
[[nodiscard]] int qox_stor_space_init(qox_stor_space* s, qox_process* p, const char* dir);
// Stop the samples (on the loop that owns the watch) and give up the slot.
void qox_stor_space_fini(qox_stor_space* s);
// 0 when a write of `bytes` may go on (they are counted until
// qox_stor_space_release), else QOX_ERR_NO_SPACE. A watch never started
// admits everything (and counts nothing).
[[nodiscard]] uint32_t qox_stor_space_admit(qox_stor_space* s, uint64_t bytes);
// The same for a request: the bytes are released when the request ends
// (qox_stor_req_put). A request is admitted once.
[[nodiscard]] uint32_t qox_stor_space_admit_req(qox_stor_space* s, qox_stor_req* req, uint64_t bytes);
// A write known as a whole before its data comes (an object's data, taken
// in pieces by its writes later): admitted (0, counted until released) only
// while it leaves the reserve and a quarter more free, so that the small
// writes that complete what was admitted (names, records) and other
// clients' small writes keep their room. A refusal (QOX_ERR_NO_SPACE)
// starts no low-space mode: smaller writes may still fit.
[[nodiscard]] uint32_t qox_stor_space_admit_whole(qox_stor_space* s, uint64_t bytes);
// A small write that completes a write admitted before (the name of an
// object put whose data is written): taken also in low-space mode, for the
// request (released when it ends), as long as it leaves half the reserve;
// it reaches into the reserve as the commits of written objects do, rather
// than waste what was written. A refusal starts no mode.
[[nodiscard]] uint32_t qox_stor_space_admit_completion_req(qox_stor_space* s, qox_stor_req* req, uint64_t bytes);
// Bytes admitted before are written (or will not be).
void qox_stor_space_release(qox_stor_space* s, uint64_t bytes);
// Take a sample now (also run by the timer).
void qox_stor_space_sample(qox_stor_space* s);
// Bytes every live watch of the ledger holds (ours included).
uint64_t qox_stor_space_pending(qox_stor_space* s);
// The reserve kept on a filesystem of `size` bytes.
uint64_t qox_stor_space_reserve_for(uint64_t size);

// What a server writes on its own beside its requests (journal
// pre-expansion) counted in the slot of the process's watch (the last one
// started; nothing without one), on its loop: qox_stor_space_held() is
// what every live slot holds, qox_stor_space_hold(+n) before the write and
// (-n) once it is over.
uint64_t qox_stor_space_held(void);
void qox_stor_space_hold(int64_t bytes);
