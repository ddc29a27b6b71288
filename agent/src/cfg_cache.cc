// The two configuration caches (hosts and services): the in-memory list of
// one configuration epoch, its file in the agent's service directory, the
// load at start and the paged updates from the configuration service.
//
// Cache file (hosts.cache and services.cache), little-endian:
//   0   u64 length: total bytes of the records
//   8   u64 number of records
//   16  u64 SN: configuration epoch of the list
//   24  the records back to back:
//       hosts.cache: u64 host id, u32 0, u32 hostname length h, u32 cluster
//         URI length u, 44 zero bytes, hostname, cluster URI (no
//         terminators); h + u below 4032
//       services.cache: a service configuration entry as the 0x1132 list
//         carries it (qox_quarn/fw_format.h); key data + path below 4040
// The file is replaced only by the rename of a complete, synced file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent.h"
#include "bonding.h"
#include "qox/log.h"
#include "qox_quarn/stor_err.h"
#include "qox_quarn/stor_msg.h"
#include "quarn_cfg/cfg_msg.h"

namespace {

constexpr uint32_t kHeader = 24;

int write_all(int fd, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n) {
        ssize_t w = write(fd, b, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? -errno : -EIO;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// ---- hosts ----

int write_host(int fd, void* rec, uint64_t* written) {
    auto* h = static_cast<host_entry*>(rec);
    qox_trace(8, "save entry %p { %s, %s }", rec, h->hostname.c_str(), h->uri_text.c_str());
    uint8_t head[64] = {};
    qox_put_le64(head, h->id);
    qox_put_le32(head + 12, static_cast<uint32_t>(h->hostname.size()));
    qox_put_le32(head + 16, static_cast<uint32_t>(h->uri_text.size()));
    if (write_all(fd, head, sizeof(head)) || write_all(fd, h->hostname.data(), h->hostname.size()) ||
        write_all(fd, h->uri_text.data(), h->uri_text.size())) {
        qox_trace(1, "Can't write content");
        return -1;
    }
    *written += 64 + h->hostname.size() + h->uri_text.size();
    return 0;
}

void* read_host(const uint8_t* p, uint64_t avail, uint64_t* used) {
    if (avail < 64) return nullptr;
    uint64_t h = qox_get_le32(p + 12), u = qox_get_le32(p + 16);
    if (h + u >= 4032 || 64 + h + u > avail) return nullptr;
    *used = 64 + h + u;
    return allocate_host_entry(qox_get_le64(p), std::string_view(reinterpret_cast<const char*>(p + 64), h),
                               std::string_view(reinterpret_cast<const char*>(p + 64 + h), u));
}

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
    if (len < 104 + 64ull * rsp.count || rsp.pos != r->nr) return QOX_ERR_PROTO;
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
    r->nr += rsp.count;
    r->more = rsp.more;
    return 0;
}

// ---- services ----

int write_svc(int fd, void* rec, uint64_t* written) {
    auto* s = static_cast<svc_entry*>(rec);
    qox_stor_svc_cfg_entry e;
    e.status = s->cfg_status;
    e.id = s->id;
    e.part = s->part;
    e.path = s->path;
    std::vector<uint8_t> buf(qox_stor_cfg_entry_size(&e));
    qox_stor_cfg_entry_encode(&e, buf.data());
    if (write_all(fd, buf.data(), buf.size())) {
        qox_trace(1, "Can't write content");
        return -1;
    }
    *written += buf.size();
    return 0;
}

void* read_svc(const uint8_t* p, uint64_t avail, uint64_t* used) {
    if (avail < QOX_STOR_CFG_ENTRY_HEAD) return nullptr;
    uint64_t k = qox_get_le32(p + 36), pl = qox_get_le32(p + 24);
    if (k + pl >= 4040) return nullptr;
    qox_stor_svc_cfg_entry e;
    uint32_t size = 0;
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
        r->total += size;
        off += size;
    }
    r->nr += pg.count;
    r->more = pg.more;
    return 0;
}

void list_done(cache_req* r, int err, void (*merge)(agent_engine*, std::vector<void*>*)) {
    cfg_cache* c = r->cache;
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
    int fd = open(c->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            qox_trace(3, "Cache %s not found", c->path.c_str());
            return QOX_ERR_NOT_FOUND;
        }
        qox_trace(1, "Can't open file %s - %s", c->path.c_str(), strerror(errno));
        return QOX_ERR_IO;
    }
    struct stat st {};
    std::vector<uint8_t> buf;
    if (fstat(fd, &st) == 0 && st.st_size > 0) buf.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            qox_trace(1, "Can't read header from %s - %s", c->path.c_str(), strerror(errno));
            close(fd);
            qox_trace(1, "cache corrupted");
            return QOX_ERR_IO;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < kHeader) {
        unlink(c->path.c_str());
        return QOX_ERR_IO;
    }
    uint64_t length = qox_get_le64(buf.data()), nr = qox_get_le64(buf.data() + 8), sn = qox_get_le64(buf.data() + 16);
    qox_trace(3, "cache=%s length=%llu SN=%llu, nr=%llu", c->path.c_str(), static_cast<unsigned long long>(length),
              static_cast<unsigned long long>(sn), static_cast<unsigned long long>(nr));
    uint64_t off = kHeader;
    for (uint64_t i = 0; i < nr; i++) {
        uint64_t used = 0;
        void* rec = c->ops->read_rec(buf.data() + off, got - off, &used);
        if (!rec) {
            qox_trace(1, "cache corrupted");
            return QOX_ERR_IO;
        }
        r->list.push_back(rec);
        r->nr++;
        off += used;
    }
    if (off - kHeader != length) {
        qox_trace(1, "wrong length: %d, expected %d", static_cast<int>(off - kHeader), static_cast<int>(length));
        qox_trace(1, "cache corrupted");
        return QOX_ERR_IO;
    }
    r->sn = sn;
    return 0;
}

int do_save_cache(void* arg) {
    auto* r = static_cast<cache_req*>(arg);
    cfg_cache* c = r->cache;
    std::string tmpl = c->path + ".XXXXXX";
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        qox_trace(1, "Can't open file %s - %s", tmpl.c_str(), strerror(errno));
        return QOX_ERR_IO;
    }
    auto fail = [&](int) {
        close(fd);
        unlink(tmpl.c_str());
        return static_cast<int>(QOX_ERR_IO);
    };
    uint8_t head[kHeader];
    qox_put_le64(head, r->total);
    qox_put_le64(head + 8, r->list.size());
    qox_put_le64(head + 16, r->sn);
    if (write_all(fd, head, sizeof(head))) {
        qox_trace(1, "Can't write header - %s", strerror(errno));
        return fail(0);
    }
    uint64_t written = 0;
    for (void* rec : r->list) {
        if (c->ops->write_rec(fd, rec, &written)) {
            qox_trace(1, "Can't write content in %s", tmpl.c_str());
            return fail(0);
        }
    }
    qox_assert(written == r->total);
    if (fsync(fd) != 0) {
        qox_trace(1, "fsync failed - %s", strerror(errno));
        return fail(0);
    }
    if (close(fd) != 0) {
        qox_trace(1, "Can't close file %s - %s", tmpl.c_str(), strerror(errno));
        unlink(tmpl.c_str());
        return QOX_ERR_IO;
    }
    if (rename(tmpl.c_str(), c->path.c_str()) != 0) {
        qox_trace(1, "Can't rename '%s'->'%s' - %s", tmpl.c_str(), c->path.c_str(), strerror(errno));
        unlink(tmpl.c_str());
        return QOX_ERR_IO;
    }
    std::string dir = c->path.substr(0, c->path.rfind('/'));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || fsync(dfd) != 0) {
        qox_trace(1, "fsync failed - %s", strerror(errno));
        if (dfd >= 0) close(dfd);
        return QOX_ERR_IO;
    }
    close(dfd);
    return 0;
}

void req_complete(qox_file_job* job, int result) {
    auto* r = reinterpret_cast<cache_req*>(job);
    cfg_cache* c = r->cache;
    c->load_busy = 0;
    if (!c->loaded) {
        c->loaded = 1;
        c->ops->loaded(r, result);
    } else {
        c->ops->update_done(r, result);
    }
    c->ops->free_records(r);
    delete r;
}

void finish_update(cache_req* r, int err) {
    if (err) {
        req_complete(&r->job, err);
        return;
    }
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
    qox_free_msg(m);
    if (err) {
        finish_update(r, static_cast<int>(err));
        return;
    }
    if (r->more) {
        send_page(r);
        return;
    }
    finish_update(r, 0);
}

void send_page(cache_req* r) {
    cfg_cache* c = r->cache;
    qox_msg* m = c->ops->list_req(c, r);
    m->priv[1] = r;
    m->complete = update_msg_done;
    qox_rpc_call(c->rpc, m);
}

void init_cfg_cache(agent_engine* eng, cfg_cache* c, const cfg_cache_ops* ops, const char* file, const char* name) {
    c->sn = 0;
    c->loaded = c->load_busy = 0;
    c->records.clear();
    c->count = 0;
    c->ops = ops;
    c->path = std::string(eng->svc.dir) + "/" + file;
    c->fjc = eng->fjc;
    c->rpc = eng->cfg_rpc;
    c->eng = eng;
    c->name = name;
}

void submit_load(cfg_cache* c) {
    auto* r = new cache_req();
    r->cache = c;
    c->load_busy = 1;
    qox_file_job_init(&r->job, &c->eng->svc.proc, do_load_cache, r, req_complete);
    if (qox_file_job_submit(c->fjc, &r->job) != 0) qox_fatal("Can't submit file job");
}

void submit_update(cfg_cache* c, uint64_t epoch) {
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
