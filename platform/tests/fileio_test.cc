// The file I/O layer: completions only on the loop and never inside submit,
// syncs ordered after earlier writes under random worker delays, file-job
// connections, the blocking helpers, the file objects and the local file
// manager, and failures that must reach the caller.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fs_test_util.h"
#include "loop_test_util.h"
#include "qox/fileio.h"
#include "qox/fs.h"

namespace {

using fs_test::ScratchDir;
using fs_test::slurp;
using qox_test::eventually;

// Forwards to another backend; can cap transfers, sleep at random before
// data and sync calls, and watch the order of writes and syncs.
class TestBackend : public qox::ForwardingBackend {
public:
    // Calls not overridden here go straight to the inner backend, the real POSIX one by default.
    explicit TestBackend(qox::FileBackend* inner = qox::posix_backend()) : ForwardingBackend(inner) {}
    size_t max_chunk = SIZE_MAX;      // longest transfer per call
    bool zero_writes = false;         // pwrite/write transfer nothing
    unsigned max_delay_us = 0;        // random sleep before pwrite and syncs
    // Syncs: fd -> the write offsets complete when the sync started.
    std::mutex mu;
    // Offsets whose pwrite has returned, guarded by mu. The offset is the write's identity, so a
    // watching test must give each write an offset of its own.
    std::map<off_t, bool> written;
    std::map<int, std::map<off_t, bool>> seen_by_sync;
    // Read by the workers without the lock, so set it, like the other knobs, before requests are
    // in flight.
    bool watch = false;

    // The generator is per thread, so workers need no lock for it. A limit of 300 gives sleeps of
    // 0 to 299 microseconds, and the early return also keeps a limit of 0 away from the modulus.
    void delay() {
        if (!max_delay_us) return;
        thread_local std::mt19937 rng(std::random_device{}());
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % max_delay_us));
    }
    // Takes the snapshot after the delay and before the real sync, so it holds exactly the writes
    // recorded by the moment the sync starts. It returns 0 so that the callers go on to the inner
    // backend.
    int sync_start(int fd) {
        delay();
        if (watch) {
            std::lock_guard<std::mutex> l(mu);
            seen_by_sync[fd] = written;
        }
        return 0;
    }

    ssize_t pread(int fd, void* x, size_t n, off_t o) override { return b->pread(fd, x, std::min(n, max_chunk), o); }
    ssize_t pwrite(int fd, const void* x, size_t n, off_t o) override {
        delay();
        if (zero_writes) return 0;
        // The offset is recorded after the inner call returns, and only if bytes moved, so a write
        // still in progress or failed is absent from a sync's snapshot.
        ssize_t r = b->pwrite(fd, x, std::min(n, max_chunk), o);
        if (watch && r > 0) {
            std::lock_guard<std::mutex> l(mu);
            written[o] = true;
        }
        return r;
    }
    ssize_t read(int fd, void* x, size_t n) override { return b->read(fd, x, std::min(n, max_chunk)); }
    ssize_t write(int fd, const void* x, size_t n) override {
        return zero_writes ? 0 : b->write(fd, x, std::min(n, max_chunk));
    }
    // The two-operand ?: yields its left side unless that is zero. As sync_start returns 0, the
    // inner sync runs and its result is passed on.
    int fsync(int fd) override { return sync_start(fd) ?: b->fsync(fd); }
    int fdatasync(int fd) override { return sync_start(fd) ?: b->fdatasync(fd); }
};

class FileIoTest : public qox_test::LoopFixture {
protected:
    // The backend is a process-wide setting, so without the reset the next test would inherit the
    // one installed here.
    void TearDown() override {
        LoopFixture::TearDown();
        qox_fs_set_backend(nullptr);
    }
    std::string path(const std::string& name) const { return tmp / name; }
    int open_rw(const std::string& name) {
        return qox_fs_open(path(name).c_str(), O_RDWR | O_CREAT, 0600);
    }
    ScratchDir tmp;
};

// ---- completions: on the loop, never inside submit ---------------------------------------

// Shared by every completion of the test below.
struct Watch {
    qox_process* proc;
    std::atomic<bool> in_submit{false};
    std::atomic<int> completed{0};
    std::atomic<int> bad{0};
    // A completion is bad if a submit call is still open or if it runs off the loop. completed is
    // raised last, so a test that has seen the full count also sees the final value of bad.
    void check() {
        if (in_submit.load() || !qox_process_on_loop(proc)) bad++;
        completed++;
    }
};
// The completions are plain function pointers and cannot capture, so they reach the state through
// this global. It points at a local of the test and is valid only while that test runs.
Watch* g_watch;

TEST_F(FileIoTest, NothingCompletesInsideItsSubmitAndEverythingOnTheLoop) {
    Watch w;
    w.proc = &proc_;
    g_watch = &w;
    qox::Fd fd(open_rw("f"));
    ASSERT_EQ(qox_fs_pwrite(fd.get(), "0123456789", 10, 0), 10);
    char buf[16];

    qox_file_job jobs[2];
    qox_file_job_conn* conn = nullptr;
    ASSERT_EQ(qox_file_job_conn_start(&proc_, &conn), 0);
    qox_sync_io_ctx ctx;
    ASSERT_EQ(qox_sync_io_ctx_init(&ctx, &proc_), 0);
    qox_sync_ioreq reqs[5];
    qox_fmgr* mgr = nullptr;
    ASSERT_EQ(qox_local_file_mgr_init(&proc_, &mgr), 0);
    qox_fmgr_op* create = mgr->ops->op_alloc(mgr, path("managed").c_str());
    int expected = 0;

    // Every submit happens on the loop, where an inline completion would
    // run at once.
    auto submit = [&](const std::function<long()>& fn) {
        on_loop([&] {
            // The flag goes up and down within one loop callback. A completion queued for a later
            // turn of the loop finds it down, while one run from inside fn() finds it up and is
            // counted as bad.
            w.in_submit = true;
            EXPECT_EQ(fn(), 0);
            w.in_submit = false;
        });
        expected++;
    };
    for (int i = 0; i < 2; i++) {
        qox_file_job_init(&jobs[i], &proc_, [](void*) { return 7; }, nullptr, [](qox_file_job*, int r) {
            EXPECT_EQ(r, 7);
            g_watch->check();
        });
        // Job 0 is submitted without a connection and job 1 on one, so both routes are covered.
        submit([&, i] { return qox_file_job_submit(i ? conn : nullptr, &jobs[i]); });
    }
    qox_sync_ioreq_init_read(&reqs[0], fd.get(), buf, 10, 0, 0);
    qox_sync_ioreq_init_write(&reqs[1], fd.get(), "ab", 2, 20, 0);
    qox_sync_ioreq_init_fsync(&reqs[2], fd.get(), 0);
    // The last argument selects a data-only sync, so this request and the one before it take
    // different sync calls.
    qox_sync_ioreq_init_fsync(&reqs[3], fd.get(), 1);
    qox_sync_ioreq_init_flush_range(&reqs[4], fd.get(), 0, 22);
    for (auto& r : reqs) {
        r.done = [](qox_sync_ioreq* q) {
            EXPECT_GE(q->result, 0) << q->op;
            g_watch->check();
        };
        submit([&] { return qox_sync_ioreq_submit(&ctx, &r); });
    }
    create->cb = [](qox_fmgr_op* op, void*) {
        EXPECT_EQ(op->result, 0);
        g_watch->check();
    };
    submit([&] { return mgr->ops->create(create); });
    // Two jobs, five requests and the create make eight completions. The create must be among them
    // before its file can be used below.
    ASSERT_TRUE(eventually([&] { return w.completed.load() == expected; }));

    // The manager's file, operation by operation.
    qox_file* f = create->file;
    ASSERT_TRUE(f);
    qox_io_op* op = f->ops->op_alloc(f);
    op->cb = [](qox_io_op* o, void*) {
        EXPECT_GE(o->result, 0);
        g_watch->check();
    };
    // These build on each other: the two writes leave "xyzxyz", the read fetches those six bytes
    // and the truncate cuts them to two.
    const std::function<long()> file_ops[] = {
        [&] { return f->ops->write(op, "xyz", 3, 0); },
        [&] { return f->ops->write_delayed(op, "xyz", 3, 3); },
        [&] { return f->ops->read(op, buf, 6, 0); },
        [&] { return f->ops->truncate(op, 2); },
        [&] { return f->ops->fdatasync(op); },
        [&] { return f->ops->fsync(op); },
    };
    // All of these reuse one op, so each must have completed before the next is submitted.
    for (auto& call : file_ops) {
        submit(call);
        ASSERT_TRUE(eventually([&] { return w.completed.load() == expected; }));
    }
    f->ops->op_free(op);
    // Finalize takes its callback as an argument instead of using an op, which is why the op could
    // be freed first.
    submit([&] {
        return f->ops->finalize(f, [](void*, int err) {
            EXPECT_EQ(err, 0);
            g_watch->check();
        }, nullptr);
    });
    // Reuses the op that created the file, with its path and its callback, so this completion is
    // checked and counted as well.
    submit([&] { return mgr->ops->remove(create); });
    ASSERT_TRUE(eventually([&] { return w.completed.load() == expected; }));
    EXPECT_EQ(w.bad.load(), 0);
    EXPECT_EQ(qox_sync_io_ctx_inflight(&ctx), 0u);
    mgr->ops->op_free(create);
    // These are torn down on the loop, and only after the last completion has been seen, so no
    // request can still refer to them.
    on_loop([&] {
        qox_sync_io_ctx_fini(&ctx);
        qox_file_job_conn_stop(conn);
        qox_local_file_mgr_fini(mgr);
    });
}

// ---- sync ordering -------------------------------------------------------------------------

struct OrderRun {
    std::mutex mu;
    std::vector<int> completion_order;   // request ids as their completions ran
};

// The request is embedded so that a completion, which receives only the request pointer, can step
// back to the id and the run around it.
struct TaggedReq {
    qox_sync_ioreq req;
    int id;
    OrderRun* run;
};

TEST_F(FileIoTest, SyncStartsAndCompletesOnlyAfterEveryEarlierWriteUnderRandomDelays) {
    TestBackend be;
    be.max_delay_us = 300;
    be.watch = true;
    qox_fs_set_backend(&be);
    qox::Fd fd(open_rw("f"));
    // Also the limit of syncs per round: once 12 descriptors are used up, the remaining requests
    // are all writes.
    constexpr int kSyncFds = 12;
    std::vector<qox::Fd> sync_fds;
    for (int i = 0; i < kSyncFds; i++) sync_fds.emplace_back(open_rw("f"));
    std::mt19937 rng(std::random_device{}());
    std::string block(4096, 'w');

    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE(round);
        {
            // Block offsets start from 0 again in each round, so entries left from the last round
            // would make an early sync look correct.
            std::lock_guard<std::mutex> l(be.mu);
            be.written.clear();
            be.seen_by_sync.clear();
        }
        qox_sync_io_ctx ctx;
        ASSERT_EQ(qox_sync_io_ctx_init(&ctx, &proc_), 0);
        OrderRun run;
        // Writes to distinct blocks; each sync on a descriptor of its own so
        // the backend can tell which sync saw what.
        std::vector<TaggedReq> reqs(60);
        std::vector<bool> is_sync(reqs.size());
        std::map<int, int> sync_fd_of;   // request id -> descriptor
        off_t next_block = 0;
        int syncs = 0;
        for (size_t i = 0; i < reqs.size(); i++) {
            TaggedReq& t = reqs[i];
            t.id = static_cast<int>(i);
            t.run = &run;
            if (syncs < kSyncFds && rng() % 5 == 0) {
                is_sync[i] = true;
                // Uses the current sync count as the index. The count is raised in the next
                // statement, so both must read the same descriptor before it moves on.
                sync_fd_of[t.id] = sync_fds[static_cast<size_t>(syncs)].get();
                qox_sync_ioreq_init_fsync(&t.req, sync_fds[static_cast<size_t>(syncs++)].get(), rng() % 2);
            } else {
                // Each write gets a block of its own, so the third one goes to offset 8192. That
                // offset later tells whether a sync saw this write.
                qox_sync_ioreq_init_write(&t.req, fd.get(), block.data(), block.size(),
                                          static_cast<uint64_t>(next_block++) * 4096, 0);
            }
            t.req.done = [](qox_sync_ioreq* r) {
                auto* tr = qox_container_of(r, TaggedReq, req);
                EXPECT_GE(r->result, 0);
                std::lock_guard<std::mutex> l(tr->run->mu);
                tr->run->completion_order.push_back(tr->id);
            };
        }
        // All requests go in from one loop callback, in index order. The checks below rely on
        // this: a lower index means an earlier submission.
        on_loop([&] {
            for (auto& t : reqs) ASSERT_EQ(qox_sync_ioreq_submit(&ctx, &t.req), 0);
        });
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> l(run.mu);
            return run.completion_order.size() == reqs.size();
        }));
        on_loop([&] { qox_sync_io_ctx_fini(&ctx); });

        std::lock_guard<std::mutex> l(be.mu);
        // Turns the completion order around, from position to id into id to position. An order of
        // {2, 0, 1} becomes {1, 2, 0}: request 0 completed second, request 1 last and request 2
        // first.
        std::vector<size_t> pos(reqs.size());
        for (size_t k = 0; k < run.completion_order.size(); k++) pos[static_cast<size_t>(run.completion_order[k])] = k;
        for (size_t i = 0; i < reqs.size(); i++) {
            if (!is_sync[i]) continue;
            const auto& seen = be.seen_by_sync[sync_fd_of[static_cast<int>(i)]];
            // Only writes submitted before the sync are compared. Later writes may or may not
            // appear in the snapshot, since nothing here forbids them from overtaking the sync.
            for (size_t j = 0; j < i; j++) {
                if (is_sync[j]) continue;
                off_t off = static_cast<off_t>(reqs[j].req.offset);
                // Two separate promises are checked: the sync started after the write had finished
                // in the backend, and its completion ran after the write's completion on the loop.
                EXPECT_TRUE(seen.count(off)) << "sync " << i << " started before write " << j << " finished";
                EXPECT_LT(pos[j], pos[i]) << "sync " << i << " completed before write " << j;
            }
        }
    }
}

TEST_F(FileIoTest, ContextCanBeFinishedFromItsLastCompletion) {
    qox::Fd fd(open_rw("f"));
    struct State {
        qox_sync_io_ctx ctx;
        qox_sync_ioreq reqs[3];
        std::atomic<int> done{0};
    } st;
    ASSERT_EQ(qox_sync_io_ctx_init(&st.ctx, &proc_), 0);
    qox_sync_ioreq_init_write(&st.reqs[0], fd.get(), "abc", 3, 0, 0);
    qox_sync_ioreq_init_write(&st.reqs[1], fd.get(), "def", 3, 3, 0);
    qox_sync_ioreq_init_fsync(&st.reqs[2], fd.get(), 1);
    for (auto& r : st.reqs) {
        r.priv = &st;
        r.done = [](qox_sync_ioreq* q) {
            auto* s = static_cast<State*>(q->priv);
            // The count has already dropped when a completion runs, so the last one sees zero and
            // may finish the context. This must come before done is raised, because at 3 the test
            // thread goes on to inspect the context and then leaves the frame that holds it.
            if (qox_sync_io_ctx_inflight(&s->ctx) == 0) qox_sync_io_ctx_fini(&s->ctx);
            s->done++;
        };
    }
    on_loop([&] {
        for (auto& r : st.reqs) ASSERT_EQ(qox_sync_ioreq_submit(&st.ctx, &r), 0);
        // Completions run on the loop, which is still busy with this callback, so all three
        // requests are still counted.
        EXPECT_EQ(qox_sync_io_ctx_inflight(&st.ctx), 3u);
    });
    ASSERT_TRUE(eventually([&] { return st.done.load() == 3; }));
    // Finishing the context clears impl, which shows that the last completion did it, as the test
    // itself makes no such call.
    EXPECT_EQ(st.ctx.impl, nullptr);
    EXPECT_EQ(slurp(path("f")), "abcdef");
}

// ---- file-job connections --------------------------------------------------------------------

struct ConnRun {
    std::atomic<int> running{0};
    // Counts routines that started while another was still running. On one connection it must stay
    // 0.
    std::atomic<int> overlap{0};
    std::mutex mu;
    // ran is the order in which the routines ran, completed the order of their callbacks on the
    // loop. Both are guarded by mu.
    std::vector<int> ran, completed;
};

struct ConnJob {
    qox_file_job job;
    int id;
    ConnRun* run;
};

int conn_routine(void* arg) {
    auto* j = static_cast<ConnJob*>(arg);
    // fetch_add returns the value before the addition, so anything but 0 means another routine is
    // inside. The random sleep that follows widens the window in which an overlap would show.
    if (j->run->running.fetch_add(1) != 0) j->run->overlap++;
    thread_local std::mt19937 rng(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    {
        std::lock_guard<std::mutex> l(j->run->mu);
        j->run->ran.push_back(j->id);
    }
    j->run->running--;
    // The id is returned as the result, so the completion can check that it was given the result
    // of its own job.
    return j->id;
}

void conn_done(qox_file_job* job, int result) {
    auto* j = qox_container_of(job, ConnJob, job);
    EXPECT_EQ(result, j->id);
    // The job must be idle again before its completion runs, or it could not be submitted again
    // from there.
    EXPECT_EQ(job->busy.load(), 0);
    std::lock_guard<std::mutex> l(j->run->mu);
    j->run->completed.push_back(j->id);
}

TEST_F(FileIoTest, ConnectionRunsJobsOneAtATimeInOrderAndStopRunsWhatWasSubmitted) {
    constexpr int kJobs = 40;
    ConnRun run;
    std::vector<ConnJob> jobs(kJobs);
    qox_file_job_conn* conn = nullptr;
    ASSERT_EQ(qox_file_job_conn_start(&proc_, &conn), 0);
    std::vector<int> expected;
    for (int i = 0; i < kJobs; i++) {
        jobs[static_cast<size_t>(i)].id = i;
        jobs[static_cast<size_t>(i)].run = &run;
        qox_file_job_init(&jobs[static_cast<size_t>(i)].job, &proc_, conn_routine, &jobs[static_cast<size_t>(i)], conn_done);
        expected.push_back(i);
    }
    size_t ran_at_stop = 0;
    on_loop([&] {
        for (auto& j : jobs) {
            ASSERT_EQ(qox_file_job_submit(conn, &j.job), 0);
            EXPECT_EQ(j.job.busy.load(), 1);
        }
        // Stop right away: everything submitted still runs before it returns.
        qox_file_job_conn_stop(conn);
        // Counted in the same callback, right after stop returns, so it shows that stop waited for
        // all 40 routines. Their completions need the loop, which is still busy here, so they are
        // awaited separately below.
        std::lock_guard<std::mutex> l(run.mu);
        ran_at_stop = run.ran.size();
    });
    EXPECT_EQ(ran_at_stop, static_cast<size_t>(kJobs));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(run.mu);
        return run.completed.size() == static_cast<size_t>(kJobs);
    }));
    EXPECT_EQ(run.overlap.load(), 0);
    EXPECT_EQ(run.ran, expected);
    EXPECT_EQ(run.completed, expected);
}

TEST_F(FileIoTest, JobMaySubmitItselfAgainFromItsCompletion) {
    struct Again {
        qox_file_job job;
        std::atomic<int> rounds{0};
    } a;
    qox_file_job_init(&a.job, &proc_, [](void*) { return 0; }, &a, [](qox_file_job* j, int) {
        auto* self = qox_container_of(j, Again, job);
        // One submit from the test and four from here make five rounds. The fifth call does not
        // touch the job after raising the count, since the test may then return and end its
        // lifetime.
        if (++self->rounds < 5) {
            EXPECT_EQ(qox_file_job_submit(nullptr, j), 0);
        }
    });
    on_loop([&] { ASSERT_EQ(qox_file_job_submit(nullptr, &a.job), 0); });
    ASSERT_TRUE(eventually([&] { return a.rounds.load() == 5; }));
}

TEST_F(FileIoTest, ForkedChildRunsJobsOnPoolsOfItsOwn) {
    std::atomic<int> done{0};
    qox_file_job job;
    // Used on both sides of the fork. The job is initialised again each time, for the process
    // object of the side that runs it.
    auto run_one = [&](qox_process* p) {
        // Needed for the child: its copy still holds the 3 from the parent's run, which would end
        // the wait before its own job had run.
        done = 0;
        qox_file_job_init(&job, p, [](void*) { return 3; }, &done, [](qox_file_job* j, int r) {
            static_cast<std::atomic<int>*>(j->arg)->store(r);
        });
        if (qox_file_job_submit(nullptr, &job) != 0) return false;
        return eventually([&] { return done.load() == 3; }, std::chrono::seconds(20));
    };
    ASSERT_TRUE(run_one(&proc_));   // the parent's pool is running now
    // Let the parent's loop and workers go idle first: the sanitizer
    // runtime's allocator is not fork-safe, and a fork while another thread
    // is inside it leaves the child blocked on its lock (our own pools are
    // reset in the child either way).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only the forking thread exists in the child, so the parent's loop thread is not there
        // and the child has to start a process object and a loop of its own.
        qox_process child{};
        bool ok = qox_process_init(&child, 0) == 0 && qox_process_start(&child, "child-loop") == 0 && run_one(&child);
        // _exit skips the exit handlers and stream flushing inherited from the parent, and the
        // status carries the result back to waitpid.
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// ---- blocking helpers ----------------------------------------------------------------------------

TEST_F(FileIoTest, BlockingHelpersContinueShortTransfersAndStopAtEndOfFile) {
    TestBackend be;
    // With three bytes per call, the 100-byte write needs 34 transfers: 33 full ones and a last
    // one of a single byte.
    be.max_chunk = 3;
    qox_fs_set_backend(&be);
    qox::Fd fd(open_rw("f"));
    std::string data(100, 0);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(qox_sync_nwrite(fd.get(), data.data(), data.size(), 0), 100);
    EXPECT_EQ(slurp(path("f")), data);
    char buf[128];
    EXPECT_EQ(qox_sync_nread(fd.get(), buf, 100, 0), 100);
    EXPECT_EQ(std::string(buf, 100), data);
    EXPECT_EQ(qox_sync_nread(fd.get(), buf, 50, 90), 10);   // to the end of the file
    EXPECT_EQ(std::string(buf, 10), data.substr(90));
    EXPECT_EQ(qox_sync_nread(fd.get(), buf, 50, 200), 0);
    // At the current position.
    ASSERT_EQ(qox_fs_lseek(fd.get(), 0, SEEK_SET), 0);
    // The position moves with each call: 40 bytes read and 9 written leave it at 49, so the next
    // read finds 100 - 49 = 51 bytes before the end of the file.
    EXPECT_EQ(qox_sync_sread(fd.get(), buf, 40), 40);
    EXPECT_EQ(qox_sync_swrite(fd.get(), "XYZXYZXYZ", 9), 9);
    EXPECT_EQ(qox_sync_sread(fd.get(), buf, 128), 51);
    EXPECT_EQ(slurp(path("f")).substr(40, 9), "XYZXYZXYZ");
    EXPECT_EQ(qox_sync_fsync(fd.get()), 0);
    // A write that makes no progress is an error, never a success.
    be.zero_writes = true;
    // A helper that keeps going after short transfers would loop forever on a transfer of 0 bytes,
    // so it has to give up with -EIO.
    EXPECT_EQ(qox_sync_nwrite(fd.get(), "x", 1, 0), -EIO);
    EXPECT_EQ(qox_sync_swrite(fd.get(), "x", 1), -EIO);
}

// ---- failures reach the caller ---------------------------------------------------------------------

class FileIoFaultTest : public FileIoTest {
protected:
    void SetUp() override {
        FileIoTest::SetUp();
        root = tmp / "root";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        qox::PowerCutOptions o;
        // Keeps the outcome of a cut fixed: no unsynced data survives by chance, so the tests can
        // state exactly what is lost.
        o.keep_random_unsynced = false;
        fs = qox::PowerCutFs::create(root, o);
        ASSERT_TRUE(fs);
        qox_fs_set_backend(fs.get());
    }
    std::string rpath(const std::string& name) const { return root + "/" + name; }
    std::string root;
    // Owned by the fixture and not by a test body, so it is still alive when TearDown takes it out
    // of use as the backend.
    std::unique_ptr<qox::PowerCutFs> fs;
};

TEST_F(FileIoFaultTest, BlockingHelpersAndSyncFileReportFailures) {
    qox::Fd fd(qox_fs_open(rpath("f").c_str(), O_RDWR | O_CREAT, 0600));
    char buf[8];
    // The final 1 limits the fault to one call, so the next operation of the same kind goes
    // through.
    fs->inject_error("pwrite", "/f", ENOSPC, 1);
    EXPECT_EQ(qox_sync_nwrite(fd.get(), "abc", 3, 0), -ENOSPC);
    fs->inject_error("pread", "/f", EIO, 1);
    EXPECT_EQ(qox_sync_nread(fd.get(), buf, 3, 0), -EIO);
    fs->inject_error("fsync", "/f", EIO, 1);
    EXPECT_EQ(qox_sync_fsync(fd.get()), -EIO);

    // release() hands the descriptor over to the file object, which closes it in finalize. Keeping
    // it in fd as well would close it twice.
    qox_file* f = qox_sync_io_file_alloc(fd.release());
    qox_io_op* op = f->ops->op_alloc(f);
    // The plain write is durable: a failed sync fails it.
    fs->inject_error("fdatasync", "/f", EIO, 1);
    // This kind of file works synchronously: the call itself returns the byte count or the error,
    // and no callback is set.
    EXPECT_EQ(f->ops->write(op, "abc", 3, 0), -EIO);
    EXPECT_EQ(f->ops->get_error(op), -EIO);
    EXPECT_EQ(f->ops->write(op, "abc", 3, 0), 3);
    EXPECT_EQ(f->ops->write_delayed(op, "def", 3, 3), 3);
    // The two writes put three bytes each at offsets 0 and 3, so a read of 8 stops at 6. The
    // success also resets the op's stored error to 0.
    EXPECT_EQ(f->ops->read(op, buf, 8, 0), 6);
    EXPECT_EQ(f->ops->get_error(op), 0);
    EXPECT_EQ(f->ops->truncate(op, 4), 0);
    EXPECT_EQ(f->ops->fsync(op), 0);
    fs->cut();   // old descriptors now fail
    EXPECT_EQ(f->ops->read(op, buf, 8, 0), -EIO);
    // Syncing a file does not make its directory entry durable, so the name is lost in the cut
    // although the last fsync succeeded.
    EXPECT_EQ(slurp(rpath("f")), "<missing>");   // its name was never synced
    f->ops->op_free(op);
    // Copied first, as the file object must not be used after finalize. The number is then used to
    // show that the descriptor is closed.
    int fdnum = f->fd;
    EXPECT_EQ(f->ops->finalize(f, nullptr, nullptr), 0);
    EXPECT_EQ(fcntl(fdnum, F_GETFD), -1);
}

struct ReqResult {
    qox_sync_ioreq req;
    std::atomic<bool> done{false};
};

TEST_F(FileIoFaultTest, IoRequestsCarryFailuresAndShortReads) {
    qox::Fd fd(qox_fs_open(rpath("f").c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_EQ(qox_fs_pwrite(fd.get(), "0123456789", 10, 0), 10);
    qox_sync_io_ctx ctx;
    ASSERT_EQ(qox_sync_io_ctx_init(&ctx, &proc_), 0);
    char buf[64];
    ReqResult r[4];
    qox_sync_ioreq_init_write(&r[0].req, fd.get(), "ab", 2, 0, 0);
    qox_sync_ioreq_init_fsync(&r[1].req, fd.get(), 1);
    // Asks for 64 bytes at offset 4 of a 10-byte file and so gets 6. The next request starts at
    // offset 100, past the end, and gets 0 instead of an error.
    qox_sync_ioreq_init_read(&r[2].req, fd.get(), buf, sizeof(buf), 4, 0);
    qox_sync_ioreq_init_read(&r[3].req, fd.get(), buf, 4, 100, 0);
    fs->inject_error("pwrite", "/f", ENOSPC, 1);
    // Hits the sync request, because its last argument of 1 sends it to fdatasync instead of
    // fsync.
    fs->inject_error("fdatasync", "/f", EIO, 1);
    for (auto& x : r) {
        x.req.priv = &x;
        x.req.done = [](qox_sync_ioreq* q) { static_cast<ReqResult*>(q->priv)->done = true; };
    }
    on_loop([&] {
        for (auto& x : r) ASSERT_EQ(qox_sync_ioreq_submit(&ctx, &x.req), 0);
    });
    ASSERT_TRUE(eventually([&] { return r[0].done && r[1].done && r[2].done && r[3].done; }));
    EXPECT_EQ(r[0].req.result, -ENOSPC);
    EXPECT_EQ(r[1].req.result, -EIO);
    EXPECT_EQ(r[2].req.result, 6);   // short only at the end of the file
    EXPECT_EQ(r[3].req.result, 0);
    qox_sync_ioreq bad;
    qox_sync_ioreq_init_read(&bad, fd.get(), buf, 1, 0, 0);
    // Without a completion the caller could never learn the result, so submit refuses the request
    // at once.
    bad.done = nullptr;
    EXPECT_EQ(qox_sync_ioreq_submit(&ctx, &bad), -EINVAL);
    on_loop([&] { qox_sync_io_ctx_fini(&ctx); });
}

// ---- the local file manager ---------------------------------------------------------------------------

// Runs manager and file operations from the test thread, one at a time.
class MgrDriver {
public:
    MgrDriver(qox_test::LoopFixture* fx, qox_process* p, qox_fmgr* m) : fx_(fx), p_(p), m_(m) {}

    // Returns the submit error if the call was refused, otherwise the result the op holds after
    // its callback. done lives on this stack, so a call that was accepted must be waited for, and
    // a refused one must not call back later.
    int mgr_call(qox_fmgr_op* op, const std::function<int(qox_fmgr_op*)>& call) {
        std::atomic<bool> done{false};
        op->cb = [](qox_fmgr_op*, void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); };
        op->ctx = &done;
        int r = 0;
        run_on_loop([&] { r = call(op); });
        if (r < 0) return r;
        EXPECT_TRUE(eventually([&] { return done.load(); }));
        return op->result;
    }

    // The same pattern for file operations, with 64-bit results because a success may be a byte
    // count.
    int64_t file_call(qox_io_op* op, const std::function<int64_t(qox_io_op*)>& call) {
        std::atomic<bool> done{false};
        op->cb = [](qox_io_op*, void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); };
        op->ctx = &done;
        int64_t r = 0;
        run_on_loop([&] { r = call(op); });
        if (r < 0) return r;
        EXPECT_TRUE(eventually([&] { return done.load(); }));
        return op->result;
    }

private:
    void run_on_loop(const std::function<void()>& fn) {
        struct Call {
            qox_job job;
            const std::function<void()>* fn;
            std::atomic<bool> ran{false};
        } c;
        c.fn = &fn;
        qox_job_init(&c.job, p_, [](qox_job* j) {
            auto* cc = static_cast<Call*>(j->data);
            (*cc->fn)();
            cc->ran = true;
        }, &c);
        qox_job_wakeup(&c.job);
        // Waiting for ran alone is not enough: the loop may still be using the job just after the
        // callback. The state must be 0 too before the structure on this stack goes away.
        EXPECT_TRUE(eventually([&] { return c.ran.load() && c.job.state.load() == 0; }));
    }
    qox_test::LoopFixture* fx_;
    qox_process* p_;
    qox_fmgr* m_;
};

TEST_F(FileIoFaultTest, LocalManagerCreatesDurablyAndWritesDurablyOrDelayed) {
    qox_fmgr* m = nullptr;
    ASSERT_EQ(qox_local_file_mgr_init(&proc_, &m), 0);
    MgrDriver d(this, &proc_, m);
    auto* ops = m->ops;

    qox_fmgr_op* a = ops->op_alloc(m, rpath("a").c_str());
    qox_fmgr_op* b = ops->op_alloc(m, rpath("b").c_str());
    ASSERT_EQ(d.mgr_call(a, ops->create), 0);
    ASSERT_EQ(d.mgr_call(b, ops->create), 0);
    // Create is exclusive, and this failure leaves a->file from the first create in place, which
    // the steps below go on using.
    EXPECT_EQ(d.mgr_call(a, ops->create), -EEXIST);
    struct stat st;
    ASSERT_EQ(::stat(rpath("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    qox_io_op* wa = a->file->ops->op_alloc(a->file);
    qox_io_op* wb = b->file->ops->op_alloc(b->file);
    EXPECT_EQ(d.file_call(wa, [](qox_io_op* o) { return o->file->ops->write(o, "durable", 7, 0); }), 7);
    EXPECT_EQ(d.file_call(wb, [](qox_io_op* o) { return o->file->ops->write_delayed(o, "delayed", 7, 0); }), 7);
    char buf[16] = {};
    // A delayed write can be read back at once. It differs from the plain write only in what
    // survives a power cut.
    EXPECT_EQ(d.file_call(wb, [&](qox_io_op* o) { return o->file->ops->read(o, buf, sizeof(buf), 0); }), 7);
    EXPECT_EQ(std::string(buf, 7), "delayed");
    a->file->ops->op_free(wa);
    b->file->ops->op_free(wb);
    ASSERT_EQ(d.mgr_call(a, ops->close), 0);
    EXPECT_EQ(a->file, nullptr);
    ASSERT_EQ(d.mgr_call(b, ops->close), 0);

    // Created names are durable; only the plain write is.
    fs->cut();
    EXPECT_EQ(slurp(rpath("a")), "durable");
    // Empty, not missing: creating b made its name durable, but its contents were never synced.
    EXPECT_EQ(slurp(rpath("b")), "");

    // Open read-only, read, remove; a failed directory sync fails the create.
    ASSERT_EQ(d.mgr_call(a, [](qox_fmgr_op* o) { return o->mgr->ops->open(o, 1); }), 0);
    qox_io_op* ra = a->file->ops->op_alloc(a->file);
    EXPECT_EQ(d.file_call(ra, [&](qox_io_op* o) { return o->file->ops->read(o, buf, sizeof(buf), 0); }), 7);
    // The refusal arrives as the operation's result: the file was opened read-only, so its
    // descriptor does not accept writes.
    EXPECT_EQ(d.file_call(ra, [](qox_io_op* o) { return o->file->ops->write_delayed(o, "x", 1, 0); }), -EBADF);
    a->file->ops->op_free(ra);
    ASSERT_EQ(d.mgr_call(a, ops->close), 0);
    ASSERT_EQ(d.mgr_call(a, ops->remove), 0);
    EXPECT_EQ(d.mgr_call(a, [](qox_fmgr_op* o) { return o->mgr->ops->open(o, 0); }), -ENOENT);
    fs->inject_error("fsync_dir", root, EIO, 1);
    qox_fmgr_op* c = ops->op_alloc(m, rpath("c").c_str());
    EXPECT_EQ(d.mgr_call(c, ops->create), -EIO);
    EXPECT_EQ(ops->get_error(c), -EIO);
    EXPECT_EQ(c->file, nullptr);
    // A create whose name could not be made durable is undone, so no file is left that the caller
    // was told does not exist.
    EXPECT_FALSE(fs_test::exists(rpath("c")));
    fs->cut();
    // Still absent after the cut, so the remove was made durable and the old name does not come
    // back.
    EXPECT_FALSE(fs_test::exists(rpath("a")));

    // Finalize closes the descriptor and calls back on the loop.
    qox_fmgr_op* e = ops->op_alloc(m, rpath("e").c_str());
    ASSERT_EQ(d.mgr_call(e, ops->create), 0);
    // Starts at 1, which is neither success nor a negative error, so the wait below can tell that
    // the callback has run.
    std::atomic<int> fin{1};
    int fdnum = e->file->fd;
    ASSERT_EQ(e->file->ops->finalize(e->file, [](void* ctx, int err) { static_cast<std::atomic<int>*>(ctx)->store(err); }, &fin), 0);
    ASSERT_TRUE(eventually([&] { return fin.load() != 1; }));
    EXPECT_EQ(fin.load(), 0);
    EXPECT_EQ(fcntl(fdnum, F_GETFD), -1);

    // The ops were allocated from the manager, so they are freed before it is shut down.
    for (auto* o : {a, b, c, e}) ops->op_free(o);
    qox_local_file_mgr_fini(m);
}

}  // namespace
