// The bonding file (layout in bonding.h): the image one load or save works
// on, how it is filled from the agent's tables, and the two file-job bodies
// that read and write the file.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bonding.h"
#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_err.h"
#include "quarn_cfg/epoch_file.h"

namespace {

// The local path of the cluster URI `uri_text` followed by `suffix`. Runs
// in a file job (it reads the mount table).
int resolve_path(const std::string& uri_text, const char* suffix, std::string* out) {
    // Empty text is turned away before the parser sees it, and ends in the same -EINVAL as text
    // that is not a storage URI.
    qox_uri* u = uri_text.empty() ? nullptr : qox_parse_uri(uri_text.c_str());
    if (!u) {
        qox_trace(7, "Can't get local path for URI %s - %s", uri_text.c_str(), qox_strerror(-EINVAL));
        return -EINVAL;
    }
    char* local = nullptr;
    int rc = qox_uri_resolve_uri(u, &local);
    qox_free_uri(u);
    if (rc != 0 || !local) {
        // A zero result without a text is treated as "not mounted", so the path below is not built
        // from a null pointer.
        if (rc == 0) rc = -ENOENT;
        qox_trace(7, "Can't get local path for URI %s - %s", uri_text.c_str(), qox_strerror(rc));
        return rc;
    }
    *out = std::string(local) + suffix;
    qox_free(local);
    return 0;
}

bool starts_with(const char* line, const char* prefix) { return strncmp(line, prefix, strlen(prefix)) == 0; }

std::string hex16(uint64_t v, bool upper) {
    // 16 digits and the terminating zero fit in 20 bytes; 0x1a gives "000000000000001a", or
    // "000000000000001A" with `upper`.
    char b[20];
    snprintf(b, sizeof b, upper ? "%016" PRIX64 : "%016" PRIx64, v);
    return b;
}

}  // namespace

// Takes the SNs this agent knows now, which the job later compares with the file's epoch. The URI
// text is copied because the job body runs on the worker and may use only its own request, not the
// engine's tables.
bonding_req* alloc_bonding_req(agent_engine* eng) {
    auto* r = new bonding_req();
    r->eng = eng;
    if (eng) {
        r->sn = eng->bonding_sn;
        r->svc_cfg_sn = eng->svc_cache.sn;
        r->host_cfg_sn = eng->hosts_cache.sn;
        if (eng->my_host) r->uri_text = eng->my_host->uri_text;
    }
    return r;
}

// Frees the records still held by the image. Whoever hands them on must empty the vectors first,
// as load_bonding_done does, or they would be freed twice here.
void destroy_bonding_req(bonding_req* r) {
    for (svc_entry* s : r->svcs) free_svc_entry(s);
    for (host_entry* h : r->hosts) destroy_host_entry(h);
    delete r;
}

void bonding_ctx_add_svc(bonding_req* r, uint64_t id, const qox_stor_partition& part, const std::string& path) {
    qox_stor_svc_cfg_entry e;
    e.status = 0;
    e.id = id;
    e.part = part;
    e.path = path;
    r->svcs.push_back(allocate_svc_entry(&e));
    qox_trace(8, "add svc entry %016llx %s", static_cast<unsigned long long>(id), path.c_str());
}

void bonding_ctx_add_host(bonding_req* r, uint64_t id, const std::string& hostname, const std::string& uri) {
    r->hosts.push_back(allocate_host_entry(id, hostname, uri));
    qox_trace(8, "add host entry %llx { %s, %s }", static_cast<unsigned long long>(id), hostname.c_str(), uri.c_str());
}

void bonding_ctx_add_ban(bonding_req* r, uint64_t host) { r->bans.push_back(host); }

// Fills the image from the live tables, so it belongs on the loop thread. It leaves the ban list
// empty; both callers in the manager add the bans themselves.
void build_bonding_cfg(agent_engine* eng, bonding_req* r) {
    for (auto& [id, s] : eng->svcs) {
        bonding_ctx_add_svc(r, id, s->part, s->path);
        // Local services are listed in the file but get no placement record.
        if (s->local) continue;
        bonding_rec b;
        b.svc = id;
        // A banned current host counts as none, so relocate_services(0, ...) can pick another. The
        // persistent host is kept here even when it is banned.
        b.cur = s->cur_host && !s->cur_host->banned ? s->cur_host->id : 0;
        b.pers = s->pers_host ? s->pers_host->id : 0;
        r->recs.push_back(b);
    }
    for (auto& [id, h] : eng->hosts) bonding_ctx_add_host(r, id, h->hostname, h->uri_text);
}

int read_bonding_cb(char* line, size_t len, void* ctx) {
    auto* r = static_cast<bonding_req*>(ctx);
    if (len == 0 || line[0] == '\0') return 0;
    unsigned long long a = 0, b = 0, c = 0;
    // `version` doubles as the parser's state: while it is 0, the next non-empty line has to be
    // the version line. The image must therefore arrive with it at 0.
    if (!r->version) {
        if (sscanf(line, "version: %llu %llu #", &a, &b) != 2) {
            qox_trace(1, "Can't parse version line %s", line);
            return -EINVAL;
        }
        qox_trace(3, "stored version (%llu,%llu), known version (%llu,%llu)", a, b,
                  static_cast<unsigned long long>(r->svc_cfg_sn), static_cast<unsigned long long>(r->host_cfg_sn));
        // The file's SNs replace the known ones; load_bonding_done then compares them with the
        // caches to see which side is newer.
        r->svc_cfg_sn = a;
        r->host_cfg_sn = b;
        r->version = 1;
        return 0;
    }
    if (starts_with(line, "ban ") && sscanf(line, "ban %llx #", &a) == 1) {
        bonding_ctx_add_ban(r, a);
        return 0;
    }
    // sscanf does not count %n, and three conversions can succeed without the closing bar. Only n
    // > 0 proves that the bar was matched and that the path starts at line + n.
    int n = 0;
    if (sscanf(line, "%016llx|%016llx_%016llx|%n", &a, &b, &c, &n) == 3 && n > 0) {
        const char* path = line + n;
        const char* end = strchr(path, '#');
        if (!end) {
            qox_trace(1, "Can't parse configuration line %s", line);
            return -EINVAL;
        }
        qox_trace(8, "get svc %016llx|%016llx_%016llx|%.*s#", a, b, c, static_cast<int>(end - path), path);
        qox_stor_partition part{};
        // The line carries just the two bounds, so the partition type is supplied here.
        part.type = QOX_STOR_PART_HASHING;
        part.lo = b;
        part.hi = c;
        bonding_ctx_add_svc(r, a, part, std::string(path, end));
        return 0;
    }
    n = 0;
    // This form must come after the service form: "id|low_high|path#" would also pass as a host,
    // with "low_high" as its name and the path as its URI.
    if (strchr(line, '|') && sscanf(line, "%016llx|%n", &a, &n) == 1 && n > 0) {
        const char* name = line + n;
        const char* bar = strchr(name, '|');
        const char* end = bar ? strchr(bar + 1, '#') : nullptr;
        if (!end) {
            qox_trace(1, "Can't parse configuration line %s", line);
            return -EINVAL;
        }
        qox_trace(8, "get host %016llx|%.*s|%.*s#", a, static_cast<int>(bar - name), name,
                  static_cast<int>(end - bar - 1), bar + 1);
        bonding_ctx_add_host(r, a, std::string(name, bar), std::string(bar + 1, end));
        return 0;
    }
    if (sscanf(line, "%llx %llx %llx", &a, &b, &c) == 3) {
        r->recs.push_back({a, b, c});
        return 0;
    }
    qox_trace(1, "Can't parse configuration line %s", line);
    return -EINVAL;
}

int render_bonding_cfg(const bonding_req* r, std::string* out) {
    std::string& s = *out;
    s.clear();
    auto add = [&](std::string line) {
        line += '\n';
        // The size includes the newline: 4093 characters plus newline make 4094 and pass, one more
        // is refused.
        if (line.size() > BONDING_LINE_MAX) {
            qox_trace(1, "line of %zu characters is too long for the bonding file", line.size());
            return false;
        }
        s += line;
        return true;
    };
    char v[80];
    // Two numbers of at most 20 digits and the fixed text make 52 characters at most, well within
    // the buffer.
    snprintf(v, sizeof v, "version: %llu %llu #", static_cast<unsigned long long>(r->svc_cfg_sn),
             static_cast<unsigned long long>(r->host_cfg_sn));
    if (!add(v)) return -EINVAL;
    for (const svc_entry* e : r->svcs)
        if (!add(hex16(e->id, false) + "|" + hex16(e->part.lo, false) + "_" + hex16(e->part.hi, false) + "|" +
                 e->path + "#"))
            return -EINVAL;
    for (const host_entry* h : r->hosts)
        if (!add(hex16(h->id, false) + "|" + h->hostname + "|" + h->uri_text + "#")) return -EINVAL;
    for (uint64_t b : r->bans)
        if (!add("ban " + hex16(b, false) + " #")) return -EINVAL;
    // A service without a current host gets no line. A missing persistent host is written as
    // sixteen zeros.
    for (const bonding_rec& b : r->recs)
        if (b.cur && !add(hex16(b.svc, false) + " " + hex16(b.cur, true) + " " + hex16(b.pers, true))) return -EINVAL;
    return 0;
}

int save_bonding_cb(int fd, void* ctx) {
    auto* r = static_cast<bonding_req*>(ctx);
    std::string text;
    // The whole text is rendered before the first write, so an overlong line fails the save with
    // nothing written through `fd`.
    if (render_bonding_cfg(r, &text) != 0) return -1;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = qox_fs_write(fd, text.data() + off, text.size() - off);
        // A write may take only part of the text, hence the loop. A result of 0 counts as an I/O
        // error, otherwise the loop would not end.
        if (n <= 0) {
            qox_trace(1, "can't save data - %s", qox_strerror(n < 0 ? static_cast<int>(n) : -EIO));
            return -1;
        }
        off += static_cast<size_t>(n);
    }
    return 0;
}

int do_load_bonding(void* arg) {
    auto* r = static_cast<bonding_req*>(arg);
    if (resolve_path(r->uri_text, "/bonding.cfg", &r->path) != 0) return -1;
    qox_trace(5, "path=%s", r->path.c_str());
    uint64_t epoch = 0;
    int fd = -1;
    if (int rc = quarn_open_cfg(r->path.c_str(), &epoch, &fd, 0); rc != 0) return rc;
    // Nothing newer is on disk: success with `version` still 0, which tells load_bonding_done that
    // no content was read.
    if (epoch <= r->sn) {
        quarn_close_cfg(fd);
        return 0;
    }
    r->sn = epoch;
    r->recs.clear();
    int rc = quarn_read_config(r->path.c_str(), fd, read_bonding_cb, r, epoch);
    quarn_close_cfg(fd);
    return rc;
}

int do_save_bonding(void* arg) {
    auto* r = static_cast<bonding_req*>(arg);
    // A save must build on a version already loaded; SN 0 means that none has been.
    qox_assert(r->sn != 0);
    if (resolve_path(r->uri_text, "/bonding.cfg", &r->path) != 0) return -1;
    qox_trace(5, "%p path=%s", static_cast<void*>(r), r->path.c_str());
    uint64_t epoch = 0;
    int fd = -1;
    if (int rc = quarn_open_cfg(r->path.c_str(), &epoch, &fd, 1); rc != 0) return rc;
    // With an image based on SN 7 and a file at epoch 8, nothing is written and 8 goes back in
    // r->sn, so that save_bonding_done knows which version to wait for.
    if (epoch > r->sn) {
        // Another agent wrote since this image was taken.
        r->sn = epoch;
        quarn_close_cfg(fd);
        return QOX_ERR_VERSION_MISMATCH;
    }
    int rc = quarn_write_config(r->path.c_str(), fd, save_bonding_cb, r, &epoch);
    // The image now stands for the written file: its new epoch becomes the SN, and `version` lets
    // update_bonding take over the configuration SNs.
    if (rc == 0) {
        r->sn = epoch;
        r->version = 1;
    }
    quarn_close_cfg(fd);
    return rc;
}
