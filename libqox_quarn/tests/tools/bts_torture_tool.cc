// Runs the storage workload of bts_workload.h on a service directory until
// it is killed, printing every line of the workload on standard output as
// it happens. Usage: bts_torture_tool DIR SEED [create]. It opens (or
// creates) the storage, waits for the start-up commit, prints
// "ready <epoch>" and runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../bts_workload.h"
#include "qox/loop.h"
#include "qox_quarn/journal.h"

namespace {

void put_line(const std::string& l) {
    std::string s = l + "\n";
    const char* p = s.data();
    size_t n = s.size();
    while (n) {
        ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w < 0) _exit(4);
        p += w;
        n -= static_cast<size_t>(w);
    }
}

struct Tool {
    qox_process proc{};
    qox_job job{};
    std::string dir;
    uint64_t seed = 0;
    int create = 0;
    qox_stor_bts s{};
    qox_stor_clnt_ctx ctx{};
    bw::Runner* runner = nullptr;
};

Tool g_tool;

void started(qox_stor_clnt_ctx* c) {
    if (c->status != QOX_STOR_RUNNING) {
        put_line("fail start-up commit failed with " + std::to_string(c->error));
        _exit(1);
    }
    put_line("ready " + std::to_string(qox_stor_bts_epoch(&g_tool.s)));
    qox_stor_clnt_release(c);
    g_tool.runner->start();
}

void run(qox_job*) {
    Tool& t = g_tool;
    qox_btree_descr d[2];
    bw::descrs(d);
    const qox_stor_data_descr dd = bw::data_descr();
    qox_stor_clnt_init(&t.ctx);
    if (qox_stor_bts_open_dir(&t.s, t.dir.c_str(), "os", d, 2, &dd, &t.ctx, &t.proc, t.create) != 0) {
        put_line("fail open failed with " + std::to_string(t.ctx.error));
        _exit(1);
    }
    t.runner = new bw::Runner(&t.s, &t.proc, t.seed, 6);
    t.runner->out = put_line;
    t.runner->chkpt_every = 25;
    t.ctx.wakeup = started;
    int st = qox_stor_bts_commit(&t.s, &t.ctx);
    if (st == 0) started(&t.ctx);
    else if (st < 0) {
        put_line("fail start-up commit failed with " + std::to_string(t.ctx.error));
        _exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DIR SEED [create]\n", argv[0]);
        return 2;
    }
    g_tool.dir = argv[1];
    g_tool.seed = strtoull(argv[2], nullptr, 10);
    g_tool.create = argc > 3 && std::string(argv[3]) == "create";
    // Small journals: the test kills and restarts this many times.
    journal_set_preexpand_for_test(256 << 10, 64 << 10);
    if (qox_process_init(&g_tool.proc, 0) != 0 || qox_process_start(&g_tool.proc, "torture") != 0) return 3;
    qox_job_init(&g_tool.job, &g_tool.proc, run, nullptr);
    qox_job_wakeup(&g_tool.job);
    for (;;) pause();
}
