// Worker pools of the file I/O layer and the carriers that bring completed
// work back to a loop.
#include <pthread.h>

#include <new>
#include <system_error>
#include <thread>

#include "fileio_internal.h"
#include "qox/log.h"
#include "qox/mem.h"

namespace qox::fio {

WorkerPool::WorkerPool(const char* name, unsigned threads) : name_(name) {
    qox_list_init(&queue_);
    grow(threads);
}

void WorkerPool::submit(Task* t) {
    {
        std::lock_guard<std::mutex> l(mu_);
        qox_list_add_tail(&t->link, &queue_);
    }
    cv_.notify_one();
}

void WorkerPool::grow(unsigned threads) {
    std::lock_guard<std::mutex> l(mu_);
    while (threads_ < threads) {
        try {
            std::thread(&WorkerPool::main, this).detach();
        } catch (const std::system_error&) {
            // Fewer threads than asked still run every task.
            if (threads_ == 0) qox_err("cannot start a %s worker thread", name_);
            qox_log(0, "%s pool: only %u of %u worker threads", name_, threads_, threads);
            return;
        }
        threads_++;
    }
}

void WorkerPool::main() {
    pthread_setname_np(pthread_self(), name_);
    qox_log_set_thread_name(name_);
    for (;;) {
        Task* t;
        {
            std::unique_lock<std::mutex> l(mu_);
            cv_.wait(l, [this] { return !qox_list_empty(&queue_); });
            t = qox_list_first_entry(&queue_, Task, link);
            qox_list_del(&t->link);
        }
        t->run(t);
    }
}

namespace {

std::mutex g_pools_lock;
WorkerPool* g_job_pool = nullptr;
WorkerPool* g_io_pool = nullptr;
unsigned g_io_workers = 4;

constexpr unsigned kJobWorkers = 4;

// A forked child has none of the pool threads: it starts pools of its own
// on first use (the parent's stay allocated, unused).
void atfork_prepare() { g_pools_lock.lock(); }
void atfork_parent() { g_pools_lock.unlock(); }
void atfork_child() {
    g_job_pool = nullptr;
    g_io_pool = nullptr;
    g_pools_lock.unlock();
}

// Caller holds g_pools_lock.
void register_atfork() {
    static bool done = false;
    if (!done) done = pthread_atfork(atfork_prepare, atfork_parent, atfork_child) == 0;
}

}  // namespace

WorkerPool* job_pool() {
    std::lock_guard<std::mutex> l(g_pools_lock);
    register_atfork();
    if (!g_job_pool) g_job_pool = new WorkerPool("qox-jobs", kJobWorkers);
    return g_job_pool;
}

WorkerPool* io_pool() {
    std::lock_guard<std::mutex> l(g_pools_lock);
    register_atfork();
    if (!g_io_pool) g_io_pool = new WorkerPool("qox-io", g_io_workers);
    return g_io_pool;
}

void set_io_workers(unsigned n) {
    if (n == 0) n = 1;
    std::lock_guard<std::mutex> l(g_pools_lock);
    g_io_workers = n;
    if (g_io_pool) g_io_pool->grow(n);
}

// ---- carriers ----------------------------------------------------------------------

namespace {

// Carriers whose routine has run on this thread. The loop is done with a
// carrier's job once the next job routine on the same thread starts.
struct Retired {
    qox_list head;
    Retired() { qox_list_init(&head); }
    ~Retired() { drain(); }
    void drain() {
        qox_list_for_each_safe(pos, tmp, &head) {
            Carrier* c = qox_list_entry(pos, Carrier, task.link);
            qox_list_del(pos);
            carrier_free(c);
        }
    }
};

thread_local Retired t_retired;

void carrier_run(qox_job* job) {
    Carrier* c = static_cast<Carrier*>(job->data);
    t_retired.drain();
    c->complete(c);
    qox_list_add_tail(&c->task.link, &t_retired.head);
}

}  // namespace

Carrier* carrier_new(qox_process* p, void (*complete)(Carrier*), void* obj) {
    void* mem = qox_malloc(sizeof(Carrier));
    if (!mem) return nullptr;
    Carrier* c = new (mem) Carrier();
    qox_job_init(&c->job, p, carrier_run, c);
    qox_list_init(&c->task.link);
    c->task.run = nullptr;
    c->complete = complete;
    c->obj = obj;
    return c;
}

void carrier_fire(Carrier* c) {
    qox_job_wakeup(&c->job);
}

void carrier_free(Carrier* c) {
    c->~Carrier();
    qox_free(c);
}

}  // namespace qox::fio
