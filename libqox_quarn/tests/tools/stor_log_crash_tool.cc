// Commits transactions through a storage log until it is killed, printing
// "ack <id>" for every acknowledged one. Usage: stor_log_crash_tool DIR FIRST_ID
// (QOX_JOURNAL_LZ4 chooses compression). On start it replays what a killed
// predecessor left into the store, opens an empty log and prints "ready".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../log_model.h"
#include "qox/loop.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s DIR FIRST_ID\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const uint64_t first = strtoull(argv[2], nullptr, 10);
    // Small pre-expansion: the test kills and restarts this many times.
    journal_set_preexpand_for_test(256 << 10, 64 << 10);
    static qox_process proc;
    if (qox_process_init(&proc, 0) != 0 || qox_process_start(&proc, "crash-tool") != 0) return 3;
    static logmodel::Store store;
    static logmodel::Live live;
    struct Start {
        qox_job job;
        std::string dir;
        uint64_t first;
    };
    static Start start{{}, dir, first};
    qox_job_init(
        &start.job, &proc,
        [](qox_job* j) {
            auto* s = static_cast<Start*>(j->data);
            auto fail = [](const char* what, int r) {
                fprintf(stderr, "stor_log_crash_tool: %s failed with %d\n", what, r);
                _exit(1);
            };
            int r = store.open(s->dir);
            if (r != 0) fail("store open", r);
            struct stat st;
            if (qox_fs_stat((s->dir + "/log.j").c_str(), &st) == 0) {
                uint64_t gen = 0;
                if ((r = logmodel::replay(&proc, s->dir, &store, &gen)) != 0) fail("replay", r);
                live.gen = gen;
            }
            if ((r = qox_stor_log_open(&live.log, &proc, (s->dir + "/log").c_str())) != 0) fail("log open", r);
            live.st = &store;
            live.next_id = s->first;
            live.on_ack = [](uint64_t id) {
                printf("ack %llu\n", static_cast<unsigned long long>(id));
                fflush(stdout);
            };
            printf("ready\n");
            fflush(stdout);
            live.pump();
        },
        &start);
    qox_job_wakeup(&start.job);
    for (;;) pause();
}
