// File jobs: a routine on a worker thread, then its completion on the loop.
//
// A job travels in a carrier allocated at submit (so that a completion can
// never be lost to a failed allocation later): the carrier's task is queued
// on the shared job pool or on a connection, and its loop job runs the
// completion. A connection is one thread with its own queue, so its jobs run
// one at a time in submission order and their completions are woken in that
// order too.
#include <errno.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "fileio_internal.h"
#include "qox/log.h"

using qox::fio::Carrier;
using qox::fio::Task;

struct qox_file_job_conn {
    qox_process* proc = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    qox_list queue;
    bool stopping = false;
    std::thread thread;
};

namespace {

void job_complete(Carrier* c) {
    auto* job = static_cast<qox_file_job*>(c->obj);
    // Not busy from here on, so that the completion may submit it again.
    job->busy.store(0, std::memory_order_release);
    job->done(job, job->result);
}

void job_run(Task* t) {
    Carrier* c = qox_container_of(t, Carrier, task);
    auto* job = static_cast<qox_file_job*>(c->obj);
    job->result = job->routine(job->arg);
    qox::fio::carrier_fire(c);
}

void conn_main(qox_file_job_conn* conn) {
    pthread_setname_np(pthread_self(), "qox-fjob");
    qox_log_set_thread_name("qox-fjob");
    for (;;) {
        Task* t;
        {
            std::unique_lock<std::mutex> l(conn->mu);
            conn->cv.wait(l, [conn] { return conn->stopping || !qox_list_empty(&conn->queue); });
            if (qox_list_empty(&conn->queue)) return;   // stopping, and everything ran
            t = qox_list_first_entry(&conn->queue, Task, link);
            qox_list_del(&t->link);
        }
        t->run(t);
    }
}

}  // namespace

void qox_file_job_init(qox_file_job* job, qox_process* p, qox_file_job_routine routine, void* arg,
                       qox_file_job_done done) {
    qox_list_init(&job->link);
    job->proc = p;
    job->routine = routine;
    job->arg = arg;
    job->done = done;
    job->result = 0;
    job->busy.store(0, std::memory_order_relaxed);
}

int qox_file_job_submit(qox_file_job_conn* conn, qox_file_job* job) {
    if (!job->routine || !job->done) return -EINVAL;
    if (job->busy.exchange(1, std::memory_order_acq_rel)) qox_bug("file job %p submitted while busy", job);
    qox_process* p = job->proc ? job->proc : qox_current_process();
    if (!p) {
        job->busy.store(0, std::memory_order_release);
        return -EINVAL;
    }
    Carrier* c = qox::fio::carrier_new(p, job_complete, job);
    if (!c) {
        job->busy.store(0, std::memory_order_release);
        return -ENOMEM;
    }
    c->task.run = job_run;
    if (!conn) {
        qox::fio::job_pool()->submit(&c->task);
        return 0;
    }
    {
        std::lock_guard<std::mutex> l(conn->mu);
        if (conn->stopping) qox_bug("file job submitted to a stopped connection");
        qox_list_add_tail(&c->task.link, &conn->queue);
    }
    conn->cv.notify_one();
    return 0;
}

int qox_file_job_conn_start(qox_process* p, qox_file_job_conn** out) {
    auto* conn = new (std::nothrow) qox_file_job_conn();
    if (!conn) return -ENOMEM;
    conn->proc = p;
    qox_list_init(&conn->queue);
    try {
        conn->thread = std::thread(conn_main, conn);
    } catch (const std::system_error& e) {
        delete conn;
        return -(e.code().value() ? e.code().value() : EAGAIN);
    }
    *out = conn;
    return 0;
}

void qox_file_job_conn_stop(qox_file_job_conn* conn) {
    if (!conn) return;
    {
        std::lock_guard<std::mutex> l(conn->mu);
        conn->stopping = true;
    }
    conn->cv.notify_one();
    // The jobs still queued run first; waiting for them is bounded file work.
    qox_might_block();
    conn->thread.join();
    delete conn;
}
