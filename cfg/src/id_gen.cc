// The service id generator (see id_gen.h).
#include "id_gen.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "cfg_service.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_err.h"
#include "quarn_cfg/cfg_msg.h"

namespace {

// Exactly 8 bytes at offset 0: 0 with *v, -EINVAL for a short file, or the
// read error.
int read_counter(id_generator* g, uint64_t* v) {
    ssize_t n = qox_sync_nread(g->fd, v, sizeof(*v), 0);
    if (n == static_cast<ssize_t>(sizeof(*v))) return 0;
    int rc = n < 0 ? static_cast<int>(n) : -EINVAL;
    qox_trace(7, "Can't read ID from %s - %s", g->path, qox_strerror(rc));
    return rc;
}

// Runs as the body of the first file job; any negative code returned here becomes fatal in
// load_done. The descriptor is stored in g->fd before the read because read_counter takes it from
// there.
int load_id(void* arg) {
    auto* g = static_cast<id_generator*>(arg);
    int fd = qox_fs_open(g->path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        qox_trace(7, "Can't open file %s - %s", g->path, qox_strerror(fd));
        return fd;
    }
    g->fd = fd;
    uint64_t v = 0;
    int rc = read_counter(g, &v);
    if (rc != 0) return rc;
    g->last = v;
    return 0;
}

// Re-read, add one, write, sync: only a synced number is handed out.
int save_id(void* arg) {
    auto* g = static_cast<id_generator*>(arg);
    uint64_t v = 0;
    int rc = read_counter(g, &v);
    if (rc != 0) return rc;
    // With 41 in the file, v becomes 42 and overwrites the same 8 bytes at offset 0.
    v++;
    ssize_t n = qox_sync_nwrite(g->fd, &v, sizeof(v), 0);
    if (n != static_cast<ssize_t>(sizeof(v))) {
        rc = n < 0 ? static_cast<int>(n) : -EIO;
        qox_trace(7, "Can't write new ID in %s - %s", g->path, qox_strerror(rc));
        return rc;
    }
    rc = qox_sync_fsync(g->fd);
    if (rc != 0) {
        qox_trace(7, "Can't sync %s - %s", g->path, qox_strerror(rc));
        return rc;
    }
    // The result goes to saved, not last: save_done copies it over only when the job's status is
    // 0, so a failed save leaves last unchanged.
    g->saved = v;
    return 0;
}

// Declared ahead because save_done, defined first, calls it to keep the queue moving.
void start_next(id_generator* g);

void save_done(qox_file_job* job, int status) {
    auto* g = qox_container_of(job, id_generator, job);
    qox_stor_req* req = g->in_progress;
    if (QOX_UNLIKELY(!req)) qox_bug("id saved without a request");
    // Must be cleared before start_next below, which returns at once while a request is in
    // progress.
    g->in_progress = nullptr;
    if (status != 0) {
        qox_stor_req_set_err(req, QOX_ERR_IO);
    } else {
        g->last = g->saved;
        req->rsp = qox_stor_alloc_response(req->hdr, QUARN_CFG_GEN_ID_RSP_SIZE);
        quarn_cfg_gen_id_rsp r{g->last};
        quarn_cfg_gen_id_rsp_encode(&r, req->rsp->data);
        qox_trace(7, "return ID %llu for %p", static_cast<unsigned long long>(g->last), static_cast<void*>(req));
        qox_stor_req_done(req);
    }
    // Reached on failure as well as success: the request is completed either way, and one failed
    // save does not hold up those still waiting.
    qox_stor_req_complete(req);
    start_next(g);
}

// Starts a save for the oldest waiting request unless one is already running. The generator has a
// single job and a single saved field, so saves must run one at a time; this also keeps two
// read-add-write rounds from overlapping.
void start_next(id_generator* g) {
    if (g->in_progress || qox_list_empty(&g->waiting)) return;
    cfg_req* r = qox_list_first_entry(&g->waiting, cfg_req, link);
    qox_list_del(&r->link);
    g->in_progress = &r->head;
    int rc = qox_file_job_submit(g->owner->conn, &g->job);
    if (QOX_UNLIKELY(rc != 0)) qox_fatal("Can't submit file job - %d", rc);
}

void load_done(qox_file_job* job, int status) {
    auto* g = qox_container_of(job, id_generator, job);
    if (status != 0) qox_fatal("Can't load ID");
    // The job that did the load is set up again for saves, and start_next submits it from now on.
    // This has to come before ready is set, since ready lets quarn_cfg_gen_id queue requests.
    qox_file_job_init(&g->job, job->proc, save_id, g, save_done);
    g->in_progress = nullptr;
    g->ready = 1;
    qox_trace(7, "ID generator inited, last=%llu", static_cast<unsigned long long>(g->last));
    if (g->loaded) g->loaded(g);
}

}  // namespace

void quarn_cfg_init_id_generator(id_generator* g, cfg_service* owner, const char* path) {
    g->last = 0;
    g->path = qox_strdup(path);
    if (!g->path) qox_alloc_failed();
    // Stays -1 until load_id has opened the file, which tells quarn_cfg_id_generator_fini that
    // there is nothing to close.
    g->fd = -1;
    g->ready = 0;
    g->in_progress = nullptr;
    qox_list_init(&g->waiting);
    g->owner = owner;
    qox_file_job_init(&g->job, &owner->svc.proc, load_id, g, load_done);
    int rc = qox_file_job_submit(owner->conn, &g->job);
    if (QOX_UNLIKELY(rc != 0)) qox_fatal("Can't submit file job - %d", rc);
}

void quarn_cfg_gen_id(qox_stor_req* req) {
    id_generator* g = &cfg_service_of(req)->idgen;
    if (req->msg->size < QUARN_CFG_GEN_ID_REQ_SIZE) {
        qox_stor_req_set_err(req, QOX_ERR_PROTO);
        return;
    }
    // Requests that arrive before the load has finished are refused, not queued, so the waiting
    // list is still empty when load_done runs.
    if (!g->ready) {
        qox_stor_req_set_err(req, QOX_ERR_NOT_READY);
        return;
    }
    // No answer is given here: save_done answers once this request's own save has ended.
    qox_list_add_tail(&cfg_req_of(req)->link, &g->waiting);
    start_next(g);
}

void quarn_cfg_id_generator_fini(id_generator* g) {
    if (g->fd >= 0) qox_fs_close(g->fd);
    g->fd = -1;
    qox_free(g->path);
    g->path = nullptr;
}
