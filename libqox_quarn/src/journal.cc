// Journal objects: allocation, initialisation and release.
#include <cstdlib>
#include <cstring>

#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/journal.h"
#include "qox_quarn/journal_format.h"

// Sets up journal objects and takes them down. journal_init leaves pointers into the journal
// itself (list heads, op.j), so an initialised one must not be copied to another address.
// journal_deinit ends the process if work is left, and journal_release also frees the memory of a
// journal from journal_allocate.
static void journal_embedded_fini(journal_op* op) {
    if (op->j->rp) journal_replay_end(op->j, op->err);
    journal_op_release_io(op);
    journal_op_release_fmgr(op);
    qox_free(op->buf);
    op->buf = nullptr;
}

void journal_init(journal* j) {
    memset(static_cast<void*>(j), 0, sizeof *j);
    qox_list_init(&j->pending);
    qox_list_init(&j->writing);
    qox_list_init(&j->syncing);
    qox_list_init(&j->stopped_list);
    qox_list_init(&j->nospace);
    j->op.j = j;
    j->op.fini = journal_embedded_fini;
    j->next_seq = 1;
}

journal* journal_allocate(void) {
    auto* j = static_cast<journal*>(qox_malloc(sizeof(journal)));
    if (!j) qox_alloc_failed();
    journal_init(j);
    return j;
}

void journal_deinit(journal* j) {
    // Stopping the writer first ends its use of the file and detaches a pre-expansion still
    // running, before the checks below.
    journal_writer_stop(j);
    if (j->cur || !qox_list_empty(&j->pending) || !qox_list_empty(&j->writing) || !qox_list_empty(&j->syncing) ||
        !qox_list_empty(&j->stopped_list) || !qox_list_empty(&j->nospace) || j->closed_mem != 0 || j->file ||
        j->op.running || j->inflight || j->held)
        qox_bug("journal %s: released while in use", j->path ? j->path : "(unopened)");
    if (j->auto_set) del_timer_sync(&j->auto_timer);
    if (j->space_timer_set) del_timer_sync(&j->space_timer);
    journal_replay_free(j);
    qox_free(j->path);
    j->path = nullptr;
}

void journal_release(journal* j) {
    if (!j) return;
    journal_deinit(j);
    qox_free(j);
}

uint32_t journal_lz4_from_env(void) {
    const char* v = getenv("QOX_JOURNAL_LZ4");
    // Compression is on by default: unset and "1" enable it, while "0", for example, turns it off.
    if (!v || strcmp(v, "1") == 0) return JOURNAL_FLAG_LZ4;
    return 0;
}
