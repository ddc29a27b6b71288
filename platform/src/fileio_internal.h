// Private pieces of the file I/O layer: worker pools and the carriers that
// bring a finished piece of work back to the loop of its process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "qox/fileio.h"
#include "qox/list.h"
#include "qox/loop.h"

namespace qox::fio {

// A unit of work for a pool or a connection thread.
struct Task {
    qox_list link;
    void (*run)(Task* t);
};

// A fixed set of threads that run tasks in queue order, several at once.
// The process-wide pools live until the process ends: their threads are
// never joined (they sleep when idle), so no pool is ever destroyed.
class WorkerPool {
public:
    WorkerPool(const char* name, unsigned threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    void submit(Task* t);
    // Start more threads up to `threads` (never fewer than running).
    void grow(unsigned threads);

private:
    void main();

    const char* name_;
    std::mutex mu_;
    std::condition_variable cv_;
    qox_list queue_;
    unsigned threads_ = 0;
};

// The shared job pool (file jobs without a connection) and the data I/O
// pool (I/O requests), created on first use.
WorkerPool* job_pool();
WorkerPool* io_pool();
// Threads of the data I/O pool: before the pool starts, its size; after,
// it can only grow.
void set_io_workers(unsigned n);

// A one-shot loop job: `complete(c)` runs once on the loop of `proc` after
// fire(). Carriers are allocated per completion because the objects whose
// completion they carry may be freed by that completion, and the loop still
// touches a job after its routine returns; a carrier is freed by the next
// carrier that runs on the same thread (or when the thread ends).
struct Carrier {
    qox_job job;
    Task task;      // free for the owner's use (queueing the work itself)
    void (*complete)(Carrier* c);
    void* obj;
};

// Null when out of memory.
Carrier* carrier_new(qox_process* p, void (*complete)(Carrier*), void* obj);
void carrier_fire(Carrier* c);
// Free a carrier that was never fired.
void carrier_free(Carrier* c);

// Transfer exactly `len` bytes at `off` (see qox_sync_nread/nwrite), without
// the blocking hint: for worker threads.
int64_t full_read(int fd, void* buf, uint64_t len, uint64_t off);
int64_t full_write(int fd, const void* buf, uint64_t len, uint64_t off);

}  // namespace qox::fio
