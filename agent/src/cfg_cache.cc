// The two configuration caches (hosts and services): the in-memory list of
// one configuration epoch, its file in the agent's service directory, the
// load at start and the paged updates from the configuration service.
//
// Cache file (hosts.cache and services.cache): the 24-byte header of
// cache_file.h, then the records back to back:
//       hosts.cache: u64 host id, u32 0, u32 hostname length h, u32 cluster
//         URI length u, 44 zero bytes, hostname, cluster URI (no
//         terminators); h + u below 4032
//       services.cache: a service configuration entry as the 0x1132 list
//         carries it (qox_quarn/fw_format.h); key data + path below 4040
// The file is replaced only by the rename of a complete, synced file.
#include <cerrno>
#include <cstring>

#include "agent.h"
#include "bonding.h"
#include "cache_file.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_cfg/cfg_msg.h"

namespace {

// The source must not lie inside *out: the insert may reallocate the vector and leave p dangling.
void append(std::vector<uint8_t>* out, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out->insert(out->end(), b, b + n);
}

// ---- hosts ----

int write_host(std::vector<uint8_t>* out, void* rec) {
    auto* h = static_cast<host_entry*>(rec);
    qox_trace(8, "save entry %p { %s, %s }", rec, h->hostname.c_str(), h->uri_text.c_str());
    // Bytes 8 to 11 and 20 to 63 stay zero from the initialiser. The 64 + h + u bytes appended
    // here have to match what list_hosts_response added to r->total for the same host, since
    // do_save_cache asserts that the sums agree.
    uint8_t head[64] = {};
    qox_put_le64(head, h->id);
    qox_put_le32(head + 12, static_cast<uint32_t>(h->hostname.size()));
    qox_put_le32(head + 16, static_cast<uint32_t>(h->uri_text.size()));
    append(out, head, sizeof(head));
    append(out, h->hostname.data(), h->hostname.size());
    append(out, h->uri_text.data(), h->uri_text.size());
    return 0;
}

void* read_host(const uint8_t* p, uint64_t avail, uint64_t* used) {
    if (avail < 64) return nullptr;
    uint64_t h = qox_get_le32(p + 12), u = qox_get_le32(p + 16);
    // Both lengths were widened to 64 bits, so their sum cannot wrap. With h = 10 and u = 20 the
    // record needs 94 bytes; if only 93 are left the result is null, which do_load_cache treats as
    // corruption.
    if (h + u >= 4032 || 64 + h + u > avail) return nullptr;
    *used = 64 + h + u;
    return allocate_host_entry(qox_get_le64(p), std::string_view(reinterpret_cast<const char*>(p + 64), h),
                               std::string_view(reinterpret_cast<const char*>(p + 64 + h), u));
}

// Called at the end of a request whatever its result, so it also takes the records of a page or a
// file that failed half way.
void free_hosts(cache_req* r) {
    for (void* p : r->list) destroy_host_entry(static_cast<host_entry*>(p));
    r->list.clear();
}

qox_msg* list_hosts_req(cfg_cache* c, cache_req* r) {
    qox_msg* m = allocate_cfg_msg(c->eng, QOX_STOR_LIST_HOSTS_REQ, QUARN_CFG_LIST_HOSTS_REQ_SIZE);
    quarn_cfg_list_hosts_req q{r->sn, r->nr};
    uint8_t hdr[80];
    memcpy(hdr, m->data, 80);
    quarn_cfg_list_hosts_req_encode(&q, m->data);
    memcpy(m->data + 8, hdr + 8, 72);   // keep the xid and version
    qox_trace(8, "%p sn=%llu, pos=%u", static_cast<void*>(r), static_cast<unsigned long long>(r->sn), r->nr);
    return m;
}

uint32_t list_hosts_response(cfg_cache*, cache_req* r, const uint8_t* msg, uint32_t len) {
    quarn_cfg_list_hosts_rsp rsp{};
    if (quarn_cfg_list_hosts_rsp_decode(msg, len, &rsp)) return QOX_ERR_PROTO;
    // Ten entries need at least 104 + 640 = 744 bytes, so an inflated count is refused before the
    // loop starts. The position must equal the number of records already taken, or a page would be
    // repeated or skipped.
    if (len < 104 + 64ull * rsp.count || rsp.pos != r->nr) return QOX_ERR_PROTO;
    // All pages have to come from the requested epoch. If the configuration moves on between two
    // pages, the whole update fails rather than mixing two lists.
    if (rsp.epoch != r->sn) {
        qox_trace(3, "QOX_ERR_EPOCH_MISMATCH %llu %llu", static_cast<unsigned long long>(rsp.epoch),
                  static_cast<unsigned long long>(r->sn));
        return QOX_ERR_EPOCH_MISMATCH;
    }
    uint64_t off = 104;
    for (uint32_t i = 0; i < rsp.count; i++) {
        quarn_cfg_host_entry e{};
        uint64_t used = 0;
        if (quarn_cfg_host_entry_decode(msg + off, len - off, &e, &used)) return QOX_ERR_PROTO;
        host_entry* h = allocate_host_entry(e.id, e.hostname, e.uri);
        qox_trace(8, "add host entry %p { %s, %s }", static_cast<void*>(h), h->hostname.c_str(), h->uri_text.c_str());
        r->list.push_back(h);
        r->total += 64 + e.hostname.size() + e.uri.size();
        off += used;
    }
    // The position for the next page moves only after the whole page has been decoded.
    r->nr += rsp.count;
    r->more = rsp.more;
    return 0;
}

// ---- services ----

int write_svc(std::vector<uint8_t>* out, void* rec) {
    auto* s = static_cast<svc_entry*>(rec);
    qox_stor_svc_cfg_entry e;
    e.status = s->cfg_status;
    e.id = s->id;
    e.part = s->part;
    e.path = s->path;
    // An offset is kept, not a pointer, because the resize may move the buffer.
    size_t at = out->size();
    out->resize(at + qox_stor_cfg_entry_size(&e));
    qox_stor_cfg_entry_encode(&e, out->data() + at);
    return 0;
}

void* read_svc(const uint8_t* p, uint64_t avail, uint64_t* used) {
    if (avail < QOX_STOR_CFG_ENTRY_HEAD) return nullptr;
    uint64_t k = qox_get_le32(p + 36), pl = qox_get_le32(p + 24);
    if (k + pl >= 4040) return nullptr;
    qox_stor_svc_cfg_entry e;
    uint32_t size = 0;
    // The decoder takes a 32-bit length, so a larger remainder is clamped; a plain cast would turn
    // 4 GiB + 8 bytes into 8.
    if (qox_stor_cfg_entry_decode(p, static_cast<uint32_t>(std::min<uint64_t>(avail, UINT32_MAX)), 0, &e, &size))
        return nullptr;
    *used = size;
    svc_entry* s = allocate_svc_entry(&e);
    qox_trace(8, "+ %016llx %s", static_cast<unsigned long long>(s->id), s->path.c_str());
    return s;
}

void free_svcs(cache_req* r) {
    for (void* p : r->list) free_svc_entry(static_cast<svc_entry*>(p));
    r->list.clear();
}

qox_msg* list_svc_req(cfg_cache* c, cache_req* r) {
    qox_msg* m = allocate_cfg_msg(c->eng, QOX_STOR_LIST_SVC_CFG_REQ, QUARN_CFG_LIST_SVC_REQ_SIZE);
    qox_stor_lsc_req_encode(m->data, r->sn, r->nr);
    return m;
}

uint32_t list_svc_response(cfg_cache*, cache_req* r, const uint8_t* msg, uint32_t len) {
    qox_stor_list_page pg{};
    if (qox_stor_lsc_rsp_decode(msg, len, &pg)) return QOX_ERR_PROTO;
    if (len < 104 + 56ull * pg.count || pg.pos != r->nr) return QOX_ERR_PROTO;
    if (pg.epoch != r->sn) return QOX_ERR_EPOCH_MISMATCH;
    uint32_t off = 104;
    for (uint32_t i = 0; i < pg.count; i++) {
        qox_stor_svc_cfg_entry e;
        uint32_t size = 0;
        if (qox_stor_cfg_entry_decode(msg, len, off, &e, &size)) return QOX_ERR_PROTO;
        r->list.push_back(allocate_svc_entry(&e));
        // This is the size write_svc has to produce again for the entry, or the assertion in
        // do_save_cache fails.
        r->total += size;
        off += size;
    }
    r->nr += pg.count;
    r->more = pg.more;
    return 0;
}

void list_done(cache_req* r, int err, void (*merge)(agent_engine*, std::vector<void*>*)) {
    cfg_cache* c = r->cache;
    // On failure c->sn stays as it was, so a later heartbeat reply with a newer epoch starts the
    // update again.
    if (err) {
        qox_trace(3, "err=%d", err);
        return;
    }
    // Updates may overlap: one that finished late never puts an older list
    // back.
    if (r->sn <= c->sn) {
        qox_trace(3, "%s: dropped update sn=%llu, have %llu", c->name, static_cast<unsigned long long>(r->sn),
                  static_cast<unsigned long long>(c->sn));
        return;
    }
    qox_trace(3, "cache updated, sn=%llu", static_cast<unsigned long long>(r->sn));
    // The merge gets the request's own list; whatever it leaves there is freed by req_complete.
    // The epoch moves only after the list is in place.
    merge(c->eng, &r->list);
    c->sn = r->sn;
    submit_load_bonding(c->eng);
}

void list_hosts_done(cache_req* r, int err) { list_done(r, err, update_hosts_list); }
void list_svc_done(cache_req* r, int err) { list_done(r, err, update_service_list); }

const cfg_cache_ops kHostOps = {list_hosts_req, list_hosts_response, free_hosts, list_hosts_done,
                                engine_hosts_cfg_loaded, write_host, read_host};
const cfg_cache_ops kSvcOps = {list_svc_req, list_svc_response, free_svcs, list_svc_done,
                               engine_svc_cfg_loaded, write_svc, read_svc};

// ---- file jobs ----

int do_load_cache(void* arg) {
    auto* r = static_cast<cache_req*>(arg);
    cfg_cache* c = r->cache;
    std::vector<uint8_t> buf;
    int rc = cache_file_read(c->path, &buf);
    if (rc == -ENOENT) {
        qox_trace(3, "Cache %s not found", c->path.c_str());
        return QOX_ERR_NOT_FOUND;
    }
    if (rc < 0) {
        qox_trace(1, "Can't open file %s - %s", c->path.c_str(), qox_strerror(rc));
        return QOX_ERR_IO;
    }
    if (buf.size() < kCacheHeader) {
        // A file shorter than its header holds no list: it goes, so that the
        // next start runs without it.
        qox_fs_unlink(c->path.c_str());
        qox_fs_fsync_parent(c->path.c_str());
        return QOX_ERR_IO;
    }
    cache_header h = cache_header_get(buf.data());
    qox_trace(3, "cache=%s length=%llu SN=%llu, nr=%llu", c->path.c_str(), static_cast<unsigned long long>(h.length),
              static_cast<unsigned long long>(h.sn), static_cast<unsigned long long>(h.count));
    uint64_t off = kCacheHeader;
    for (uint64_t i = 0; i < h.count; i++) {
        uint64_t used = 0;
        // A count that is too large cannot run past the buffer: the remainder shrinks with each
        // record until read_rec returns null. Records read before that stay in r->list for
        // req_complete to free.
        void* rec = c->ops->read_rec(buf.data() + off, buf.size() - off, &used);
        if (!rec) {
            qox_trace(1, "cache corrupted");
            return QOX_ERR_IO;
        }
        r->list.push_back(rec);
        r->nr++;
        off += used;
    }
    // Two host records of 94 and 80 bytes end at off = 198, so the header must say 174. This also
    // catches surplus bytes after the last counted record.
    if (off - kCacheHeader != h.length) {
        qox_trace(1, "wrong length: %d, expected %d", static_cast<int>(off - kCacheHeader), static_cast<int>(h.length));
        qox_trace(1, "cache corrupted");
        return QOX_ERR_IO;
    }
    r->sn = h.sn;
    return 0;
}

int do_save_cache(void* arg) {
    auto* r = static_cast<cache_req*>(arg);
    cfg_cache* c = r->cache;
    std::vector<uint8_t> image(kCacheHeader);
    image.reserve(kCacheHeader + r->total);
    // The header comes first, so its length is the total summed up page by page; the assertion
    // below checks it against the bytes really written.
    cache_header_put({r->total, r->list.size(), r->sn}, image.data());
    for (void* rec : r->list) {
        if (c->ops->write_rec(&image, rec)) {
            qox_trace(1, "Can't write content in %s", c->path.c_str());
            return QOX_ERR_IO;
        }
    }
    qox_assert(image.size() - kCacheHeader == r->total);
    return cache_file_save(c->path, image) == 0 ? 0 : static_cast<int>(QOX_ERR_IO);
}

void req_complete(qox_file_job* job, int result) {
    // The cast holds only while job sits at the very start of cache_req. The request is deleted
    // here, so the callbacks must not keep r.
    auto* r = reinterpret_cast<cache_req*>(job);
    cfg_cache* c = r->cache;
    c->load_busy = 0;
    // A failed save gives its claim back, unless a later update has claimed since. With sn = 5 and
    // a failed save of 7, save_sn returns to 5 and epoch 7 can be tried again; if 8 was claimed
    // meanwhile, save_sn stays 8.
    if (r->saving && result != 0 && c->save_sn == r->sn) c->save_sn = c->sn;
    // The first completion is that of the load, since submit_update refuses to run before it. The
    // flag is set even when the load failed, so that updates can then fetch the list from the
    // service.
    if (!c->loaded) {
        c->loaded = 1;
        if (result == 0) c->save_sn = r->sn;
        c->ops->loaded(r, result);
    } else {
        c->ops->update_done(r, result);
    }
    c->ops->free_records(r);
    delete r;
}

void finish_update(cache_req* r, int err) {
    // No file job has run in this case; the job's address only lets req_complete find the request.
    if (err) {
        req_complete(&r->job, err);
        return;
    }
    cfg_cache* c = r->cache;
    if (r->sn <= c->save_sn) {
        // A later update got its list first: this one would only put an
        // older list back, on disk and in memory.
        qox_trace(3, "%s: dropped update sn=%llu, have %llu", c->name, static_cast<unsigned long long>(r->sn),
                  static_cast<unsigned long long>(c->save_sn));
        c->ops->free_records(r);
        delete r;
        return;
    }
    // Claimed before the save runs, so an older update that finishes its paging meanwhile is
    // dropped above. The file is written first, and the list in memory follows only if that
    // worked.
    c->save_sn = r->sn;
    r->saving = 1;
    qox_file_job_init(&r->job, &r->cache->eng->svc.proc, do_save_cache, r, req_complete);
    if (qox_file_job_submit(r->cache->fjc, &r->job) != 0) qox_fatal("Can't submit file job");
}

void send_page(cache_req* r);

void update_msg_done(qox_msg* m) {
    auto* r = static_cast<cache_req*>(m->priv[1]);
    cfg_cache* c = r->cache;
    uint32_t err = qox_msg_err(m->status);
    if (err) {
        qox_trace(3, "%p, err=%d", static_cast<void*>(r), static_cast<int>(err));
    } else if (!m->response || !m->response->data) {
        err = QOX_ERR_PROTO;
    } else {
        err = c->ops->take_reply(c, r, m->response->data, m->response->size);
    }
    // The reply's bytes belong to the message, so take_reply has to be done with them before this.
    qox_free_msg(m);
    if (err) {
        finish_update(r, static_cast<int>(err));
        return;
    }
    // After a page of 100 records r->nr is 100, which the next request sends as its position; a
    // last page of 40 brings it to 140 and ends the paging.
    if (r->more) {
        send_page(r);
        return;
    }
    finish_update(r, 0);
}

void send_page(cache_req* r) {
    cfg_cache* c = r->cache;
    qox_msg* m = c->ops->list_req(c, r);
    // The engine is already in priv[0], so the request travels in priv[1]. The next page is sent
    // only from this one's completion, so a request never has two pages in flight.
    m->priv[1] = r;
    m->complete = update_msg_done;
    qox_rpc_call(c->rpc, m);
}

void init_cfg_cache(agent_engine* eng, cfg_cache* c, const cfg_cache_ops* ops, const char* file, const char* name) {
    c->sn = c->save_sn = 0;
    c->loaded = c->load_busy = 0;
    c->records.clear();
    c->count = 0;
    c->ops = ops;
    // The directory, the file job context and the connection are copied from the engine, so they
    // must be set up before this runs.
    c->path = std::string(eng->svc.dir) + "/" + file;
    c->fjc = eng->fjc;
    c->rpc = eng->cfg_rpc;
    c->eng = eng;
    c->name = name;
}

void submit_load(cfg_cache* c) {
    auto* r = new cache_req();
    r->cache = c;
    // Holds off updates until req_complete has handled the load.
    c->load_busy = 1;
    qox_file_job_init(&r->job, &c->eng->svc.proc, do_load_cache, r, req_complete);
    if (qox_file_job_submit(c->fjc, &r->job) != 0) qox_fatal("Can't submit file job");
}

void submit_update(cfg_cache* c, uint64_t epoch) {
    // An update refused here is not queued: the epoch in memory has not moved, so a later
    // heartbeat reply asks for it again.
    if (!c->loaded || c->load_busy) return;
    auto* r = new cache_req();
    r->cache = c;
    r->sn = epoch;
    send_page(r);
}

}  // namespace

void init_hosts_cache(agent_engine* eng) { init_cfg_cache(eng, &eng->hosts_cache, &kHostOps, "hosts.cache", "hosts"); }
void init_svc_cache(agent_engine* eng) { init_cfg_cache(eng, &eng->svc_cache, &kSvcOps, "services.cache", "services"); }
void load_hosts_cache(agent_engine* eng) { submit_load(&eng->hosts_cache); }
void load_svc_cache(agent_engine* eng) { submit_load(&eng->svc_cache); }
void update_hosts_cache(agent_engine* eng, uint64_t epoch) { submit_update(&eng->hosts_cache, epoch); }
void update_svc_cache(agent_engine* eng, uint64_t epoch) { submit_update(&eng->svc_cache, epoch); }
