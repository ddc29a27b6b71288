// Configuration tables: records, the line grammar, load and save (see
// cfg_table.h).
#include "cfg_table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "qox/fs.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_err.h"
#include "quarn_cfg/epoch_file.h"

// The operations that make load and save common to both tables.
struct cfg_item_ops {
    // Names the kind of record in the bug messages, for example "service".
    const char* what;
    // Bytes a rendered line may take, newline included.
    size_t (*size_estimate)(const cfg_item* it);
    // Render the line; the bytes written (snprintf rules).
    int (*format)(const cfg_item* it, char* buf, size_t room);
    // Parse a line and insert its record: 0, 1 (skipped) or -EINVAL.
    int (*load_line)(cfg_table* t, const char* line, size_t len);
    // Give `rec` the new values `chg` carries (an update).
    void (*update)(cfg_item* rec, cfg_item* chg);
    // Frees the record and its text but does not unlink it, so a record held by a table must go
    // through remove_item first.
    void (*free)(cfg_item* it);
};

namespace {

// Compares the ids explicitly, because the difference of two 64-bit values would not fit the int
// result.
int cmp_id(const void* key, const rb_node* n) {
    uint64_t a = *static_cast<const uint64_t*>(key);
    uint64_t b = rb_entry_const(n, cfg_item, node)->id;
    return a < b ? -1 : a > b ? 1 : 0;
}

cfg_item* find_item(const cfg_table* t, uint64_t id) {
    rb_node* n = qox_rb_search(&t->root, &id, cmp_id);
    return n ? rb_entry(n, cfg_item, node) : nullptr;
}

// False when the id is taken.
bool insert_item(cfg_table* t, cfg_item* it) {
    // A non-null result means the id is already present. Returning here, before the list and the
    // count change, keeps tree, list and count in step.
    if (qox_rb_insert(&t->root, &it->node, &it->id, cmp_id)) return false;
    qox_list_add_tail(&it->link, &t->list);
    t->count++;
    return true;
}

// The record must be in this table. It leaves tree, list and count together, while its memory
// passes to the caller.
void remove_item(cfg_table* t, cfg_item* it) {
    rb_delete(&it->node, &t->root);
    qox_list_del(&it->link);
    t->count--;
}

// Gives a record its own NUL-terminated copy, since the views from the line parsers point into the
// line being read.
char* dup_text(std::string_view s) {
    char* p = static_cast<char*>(qox_malloc(s.size() + 1));
    if (!p) qox_alloc_failed();
    // An empty view may have a null data pointer, which memcpy must not get even for zero bytes.
    if (!s.empty()) memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// Leaves link and node detached, because a record that only carries a change can be freed without
// ever joining a table.
void init_item(cfg_item* it, uint64_t id) {
    qox_list_init(&it->link);
    rb_clear_node(&it->node);
    it->id = id;
}

// ---- services --------------------------------------------------------------------------------

cfg_svc* alloc_svc(uint64_t id, std::string_view path) {
    // The zeroed memory makes 0 and 0 the partition range of a service added through cfg_add_svc;
    // svc_load_line overwrites both with the numbers it read.
    auto* s = static_cast<cfg_svc*>(qox_zalloc(sizeof(cfg_svc)));
    if (!s) qox_alloc_failed();
    init_item(&s->item, id);
    s->path = dup_text(path);
    return s;
}

// This cast, like the one in host_of, holds only while `item` is the first member of the record.
cfg_svc* svc_of(cfg_item* it) { return reinterpret_cast<cfg_svc*>(it); }
const cfg_svc* svc_of(const cfg_item* it) { return reinterpret_cast<const cfg_svc*>(it); }

// The fixed part of svc_format's line is 16+1+16+1+16+1+1 = 52 characters, and the newline makes
// 53. Change this number together with the format.
size_t svc_size_estimate(const cfg_item* it) { return strlen(svc_of(it)->path) + 53; }

int svc_format(const cfg_item* it, char* buf, size_t room) {
    const cfg_svc* s = svc_of(it);
    return snprintf(buf, room, "%016llx|%016llx_%016llx|%s#\n", static_cast<unsigned long long>(s->item.id),
                    static_cast<unsigned long long>(s->low), static_cast<unsigned long long>(s->high), s->path);
}

int svc_load_line(cfg_table* t, const char* line, size_t len) {
    cfg_svc_line l;
    int rc = cfg_parse_svc_line(line, len, &l);
    if (rc != 0) return rc;
    // The record is built before the duplicate test because insert_item does the lookup and the
    // insertion in one step; a refused record is freed below.
    cfg_svc* s = alloc_svc(l.id, l.path);
    s->low = l.low;
    s->high = l.high;
    if (!insert_item(t, &s->item)) {
        qox_trace(7, "service %016llx already exist", static_cast<unsigned long long>(l.id));
        cfg_svc_ops.free(&s->item);
        return -EINVAL;
    }
    return 0;
}

// After the swap `chg` owns the old path, so freeing `chg` at the end of a save frees the replaced
// text.
void svc_update(cfg_item* rec, cfg_item* chg) {
    // The path changes; the partition range stays.
    std::swap(svc_of(rec)->path, svc_of(chg)->path);
}

void svc_free(cfg_item* it) {
    qox_free(svc_of(it)->path);
    qox_free(it);
}

// ---- hosts -----------------------------------------------------------------------------------

cfg_host* alloc_host(uint64_t id, std::string_view hostname, std::string_view uri) {
    // State, uptime and the performance fields start at zero or null, as the file carries none of
    // them.
    auto* h = static_cast<cfg_host*>(qox_zalloc(sizeof(cfg_host)));
    if (!h) qox_alloc_failed();
    init_item(&h->item, id);
    h->hostname = dup_text(hostname);
    h->uri = dup_text(uri);
    return h;
}

cfg_host* host_of(cfg_item* it) { return reinterpret_cast<cfg_host*>(it); }
const cfg_host* host_of(const cfg_item* it) { return reinterpret_cast<const cfg_host*>(it); }

// The fixed part with its newline takes 20 characters, so 128 leaves 108 to spare.
size_t host_size_estimate(const cfg_item* it) {
    const cfg_host* h = host_of(it);
    return strlen(h->hostname) + strlen(h->uri) + 128;
}

int host_format(const cfg_item* it, char* buf, size_t room) {
    const cfg_host* h = host_of(it);
    return snprintf(buf, room, "%016llx|%s|%s#\n", static_cast<unsigned long long>(h->item.id), h->hostname, h->uri);
}

int host_load_line(cfg_table* t, const char* line, size_t len) {
    cfg_host_line l;
    int rc = cfg_parse_host_line(line, len, &l);
    if (rc != 0) return rc;
    cfg_host* h = alloc_host(l.id, l.hostname, l.uri);
    if (!insert_item(t, &h->item)) {
        qox_trace(7, "host %llu already exist", static_cast<unsigned long long>(l.id));
        cfg_host_ops.free(&h->item);
        return -EINVAL;
    }
    return 0;
}

void host_update(cfg_item* rec, cfg_item* chg) {
    // Hostname and cluster URI change; what the heartbeats brought stays.
    std::swap(host_of(rec)->hostname, host_of(chg)->hostname);
    std::swap(host_of(rec)->uri, host_of(chg)->uri);
}

void host_free(cfg_item* it) {
    cfg_host* h = host_of(it);
    qox_free(h->hostname);
    qox_free(h->uri);
    // The buffer belongs to the record. On an update the freed record is the change's own, so the
    // table's record keeps what it has collected.
    qox_free(h->perf);
    qox_free(h);
}

// ---- grammar ---------------------------------------------------------------------------------

// The common start of both grammars: the length bound and the one leading
// blank. Null for a line to skip; *err set for a refused one.
const char* line_start(const char* line, size_t len, int* err) {
    *err = 0;
    // `len` leaves out the newline: 1024 characters pass, 1025 are refused.
    if (len > CFG_LINE_MAX) {
        *err = -EINVAL;
        return nullptr;
    }
    const char* p = line;
    // Only one blank goes. A line of two blanks is therefore not skipped: the second one is
    // returned, and the number conversion then refuses the line.
    if (*p == ' ' || *p == '\t') p++;
    return *p ? p : nullptr;
}

// The text from `p` up to the first '#', which must be there.
bool until_hash(const char* p, std::string_view* out) {
    // Relies on the NUL that ends the line. The first '#' wins, so in "abc#d#" the text is "abc".
    const char* h = strchr(p, '#');
    if (!h) return false;
    *out = std::string_view(p, static_cast<size_t>(h - p));
    return true;
}

// ---- load and save jobs ----------------------------------------------------------------------

int load_line_cb(char* line, size_t len, void* ctx) {
    // `ctx` is the table passed to quarn_read_config, and its ops choose which of the two grammars
    // applies.
    auto* t = static_cast<cfg_table*>(ctx);
    return t->ops->load_line(t, line, len);
}

void clear_table(cfg_table* t) {
    // The safe form of the loop is needed because the body frees the record it stands on.
    qox_list_for_each_safe(pos, tmp, &t->list) {
        cfg_item* it = qox_list_entry(pos, cfg_item, link);
        remove_item(t, it);
        t->ops->free(it);
    }
}

// On the table's connection (a worker thread).
int load_configuration(void* arg) {
    auto* t = static_cast<cfg_table*>(arg);
    qox_trace(7, "%s", t->path);
    int fd = -1;
    uint64_t epoch = 0;
    int rc = quarn_open_cfg(t->path, &epoch, &fd, 0);
    if (rc != 0) return rc;
    // Set before the lines are read, so it can be non-zero after a failed load; load_done then
    // removes the records but leaves this field.
    t->epoch = epoch;
    rc = quarn_read_config(t->path, fd, load_line_cb, t, epoch);
    // Closes the file whether or not the lines were accepted; `rc` still holds the result of the
    // read.
    quarn_close_cfg(fd);
    return rc;
}

void load_done(qox_file_job* job, int status) {
    auto* t = qox_container_of(job, cfg_table, load_job);
    // A refused line leaves the records before it in the table. Emptying it means the callback
    // finds either the whole file or no records.
    if (status != 0) clear_table(t);
    else t->loaded = 1;
    t->load_cb(t, status);
}

// One entry of a save. `kind` decides both what serialize_items writes and what save_config_done
// later does to the table.
struct cfg_change {
    qox_list link;
    uint32_t kind;
    cfg_item* item;             // the new record; for a delete it holds only the id
};

// What a save needs from submit_change until save_config_done frees it. The worker uses path, buf
// and len and sets new_epoch; the table, ctx and the changes are used on the loop.
struct save_ctx {
    qox_file_job job;
    uint64_t new_epoch;
    char* buf;
    size_t len;
    qox_list changes;
    cfg_table* table;
    void* ctx;
    char* path;
    cfg_change change;          // the one change the service passes
};

// Kind and id must both match, so a pending update of a record is not taken for its deletion.
bool has_change(const save_ctx* sc, uint32_t kind, uint64_t id, cfg_change** out) {
    qox_list_for_each(pos, &sc->changes) {
        cfg_change* c = qox_list_entry(pos, cfg_change, link);
        if (c->kind == kind && c->item->id == id) {
            *out = c;
            return true;
        }
    }
    return false;
}

// Render the whole new file on the loop: the added records first, then the
// table in list order, deleted records left out and updated ones with
// their new values.
void serialize_items(save_ctx* sc) {
    cfg_table* t = sc->table;
    const cfg_item_ops* ops = t->ops;
    size_t size = 65536, used = 0;
    char* buf = static_cast<char*>(qox_malloc(size));
    if (!buf) qox_alloc_failed();
    auto put = [&](const cfg_item* it) {
        size_t est = ops->size_estimate(it);
        // Grows until the estimate fits with at least one byte left for snprintf's NUL. With 65400
        // bytes used and an estimate of 200, 65600 >= 65536, so the buffer goes to 131072.
        while (used + est >= size) {
            size += 65536;
            buf = static_cast<char*>(qox_realloc(buf, size));
            if (!buf) qox_alloc_failed();
        }
        int n = ops->format(it, buf + used, size - used);
        // A count that reaches the room means snprintf cut the line, so size_estimate and format
        // disagree. Stopping here keeps a truncated record out of the file.
        if (QOX_UNLIKELY(n < 0 || static_cast<size_t>(n) >= size - used)) qox_bug("line of %d bytes", n);
        used += static_cast<size_t>(n);
    };
    // Each delete or update must meet one record during the walk below. The two counts are
    // compared at the end, so a change for an id the table lacks is caught before anything is
    // written.
    uint32_t matched = 0, wanted = 0;
    qox_list_for_each(pos, &sc->changes) {
        cfg_change* c = qox_list_entry(pos, cfg_change, link);
        if (c->kind == CFG_CHANGE_ADD) {
            // Written straight from the change, as the record joins the table only after the save
            // has succeeded.
            put(c->item);
        } else {
            wanted++;
        }
    }
    qox_list_for_each(pos, &t->list) {
        cfg_item* it = qox_list_entry(pos, cfg_item, link);
        cfg_change* c;
        if (has_change(sc, CFG_CHANGE_DELETE, it->id, &c)) {
            matched++;
            continue;
        }
        if (has_change(sc, CFG_CHANGE_UPDATE, it->id, &c)) {
            matched++;
            // The new text with the record's other fields: the update swaps
            // the texts in, the line is rendered, a second swap puts them back
            // (memory changes only once the file is durable).
            ops->update(it, c->item);
            put(it);
            ops->update(it, c->item);
            continue;
        }
        put(it);
    }
    if (QOX_UNLIKELY(matched != wanted)) qox_bug("%u of %u changes match no %s record", wanted - matched, wanted, ops->what);
    sc->buf = buf;
    sc->len = used;
}

int write_buf_cb(int fd, void* arg) {
    auto* sc = static_cast<save_ctx*>(arg);
    // A short write counts as a failure, so a partly written file is not reported as saved.
    ssize_t n = qox_sync_swrite(fd, sc->buf, sc->len);
    return n == static_cast<ssize_t>(sc->len) ? 0 : -1;
}

// On the table's connection: reads only the rendered buffer and the path.
int do_save_config(void* arg) {
    auto* sc = static_cast<save_ctx*>(arg);
    int fd = -1;
    uint64_t epoch = 0;
    int rc = quarn_open_cfg(sc->path, &epoch, &fd, 1);
    if (rc != 0) return rc;
    // The content comes from write_buf_cb, which gets `sc` as its argument.
    rc = quarn_write_config(sc->path, fd, write_buf_cb, sc, &epoch);
    // Set on success only; save_config_done reads it only when the status is 0.
    if (rc == 0) sc->new_epoch = epoch;
    quarn_close_cfg(fd);
    return rc;
}

// Does not touch the records of the changes: save_config_done has by then freed them or given them
// to the table. The cfg_change itself lies inside `sc`.
void free_save_ctx(save_ctx* sc) {
    qox_free(sc->buf);
    qox_free(sc->path);
    qox_free(sc);
}

// Brings memory in line with the file: after a good save the change is applied to the table, after
// a failed one its record is dropped and the table stays as it was.
void save_config_done(qox_file_job* job, int status) {
    auto* sc = qox_container_of(job, save_ctx, job);
    cfg_table* t = sc->table;
    qox_list_for_each_safe(pos, tmp, &sc->changes) {
        cfg_change* c = qox_list_entry(pos, cfg_change, link);
        qox_list_del(&c->link);
        if (status != 0) {
            t->ops->free(c->item);
            continue;
        }
        switch (c->kind) {
        case CFG_CHANGE_ADD:
            // The change's record itself becomes the table's record, which is why this case does
            // not free it.
            if (QOX_UNLIKELY(!insert_item(t, c->item))) qox_bug("%s %016llx added twice", t->ops->what,
                                                                static_cast<unsigned long long>(c->item->id));
            break;
        case CFG_CHANGE_DELETE: {
            // Used without a null test: submit_change has checked that the id exists, and that
            // stays true because no other change runs in between.
            cfg_item* rec = find_item(t, c->item->id);
            remove_item(t, rec);
            t->ops->free(rec);
            t->ops->free(c->item);
            break;
        }
        case CFG_CHANGE_UPDATE:
            t->ops->update(find_item(t, c->item->id), c->item);
            t->ops->free(c->item);
            break;
        }
    }
    if (status == 0)
        t->epoch = sc->new_epoch;
    else
        qox_trace(7, "%d", status);
    // Kept aside because `sc` is freed before the callback runs, so the callback must not depend
    // on anything stored in it.
    void* ctx = sc->ctx;
    free_save_ctx(sc);
    t->save_cb(t, ctx, status);
}

// One save of the whole file with one change.
void submit_change(cfg_table* t, void* ctx, uint32_t kind, cfg_item* item) {
    // Both sides equal means a misfit: an add whose id exists (true, true), or a delete or update
    // whose id is missing (false, false).
    if (QOX_UNLIKELY((kind == CFG_CHANGE_ADD) == (find_item(t, item->id) != nullptr)))
        qox_bug("%s change %u of %016llx does not fit the table", t->ops->what, kind,
                static_cast<unsigned long long>(item->id));
    auto* sc = static_cast<save_ctx*>(qox_zalloc(sizeof(save_ctx)));
    if (!sc) qox_alloc_failed();
    sc->table = t;
    sc->ctx = ctx;
    // A separate copy, so that the worker does not read the table.
    sc->path = dup_text(t->path);
    qox_list_init(&sc->changes);
    sc->change.kind = kind;
    sc->change.item = item;
    qox_list_add_tail(&sc->change.link, &sc->changes);
    // Must come after the change is linked, since it walks `sc->changes`, and before the
    // submission, since the worker writes the finished buffer.
    serialize_items(sc);
    qox_file_job_init(&sc->job, t->proc, do_save_config, sc, save_config_done);
    int rc = qox_file_job_submit(t->conn, &sc->job);
    if (QOX_UNLIKELY(rc != 0)) qox_fatal("Can't submit file job - %d", rc);
}

// The job is embedded in the table, so the table must stay in place until load_done has run.
// load_cb must be set by then, as load_done calls it without a test.
void submit_load(cfg_table* t) {
    qox_file_job_init(&t->load_job, t->proc, load_configuration, t, load_done);
    int rc = qox_file_job_submit(t->conn, &t->load_job);
    if (QOX_UNLIKELY(rc != 0)) qox_fatal("Can't submit file job - %d", rc);
}

}  // namespace

const cfg_item_ops cfg_svc_ops = {
    /* what */ "service",
    /* size_estimate */ svc_size_estimate,
    /* format */ svc_format,
    /* load_line */ svc_load_line,
    /* update */ svc_update,
    /* free */ svc_free,
};

const cfg_item_ops cfg_host_ops = {
    /* what */ "host",
    /* size_estimate */ host_size_estimate,
    /* format */ host_format,
    /* load_line */ host_load_line,
    /* update */ host_update,
    /* free */ host_free,
};

int cfg_parse_svc_line(const char* line, size_t len, cfg_svc_line* out) {
    int err;
    const char* p = line_start(line, len, &err);
    if (!p) return err ? err : 1;
    unsigned long long id, low, high;
    int n = -1;
    // sscanf counts conversions only, so it returns 3 even when the last "|" is missing. `n` is
    // then still -1, which is how that line is refused.
    if (sscanf(p, "%llx|%llx_%llx|%n", &id, &low, &high, &n) != 3 || n < 0) return -EINVAL;
    std::string_view path;
    if (!until_hash(p + n, &path) || path.empty()) return -EINVAL;
    *out = {id, low, high, path};
    return 0;
}

// For "a|n1|#" the result is id 10, hostname "n1" and an empty URI. Both texts are views into
// `line`.
int cfg_parse_host_line(const char* line, size_t len, cfg_host_line* out) {
    int err;
    const char* p = line_start(line, len, &err);
    if (!p) return err ? err : 1;
    unsigned long long id;
    int n = -1;
    if (sscanf(p, "%llx|%n", &id, &n) != 1 || n < 0) return -EINVAL;
    const char* name = p + n;
    const char* bar = strchr(name, '|');
    // Refuses a line without a second "|" and one such as "1||u#", whose hostname is empty.
    if (!bar || bar == name) return -EINVAL;
    std::string_view uri;
    if (!until_hash(bar + 1, &uri)) return -EINVAL;
    *out = {id, std::string_view(name, static_cast<size_t>(bar - name)), uri};
    return 0;
}

namespace {

bool has_bad_char(std::string_view s) {
    // The bytes are taken as unsigned; as signed values, those from 0x80 up would be negative,
    // fall below 0x20 and make non-ASCII text fail.
    for (unsigned char c : s)
        if (c == '#' || c < 0x20 || c == 0x7f) return true;
    return false;
}

// A ".." component in the directory part of a local path.
bool escapes_local_dir(std::string_view path) {
    constexpr std::string_view prefix = "svc://";
    if (path.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = path.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view dir = rest.substr(slash + 1);
    // Drops the parameters. Without a "?" find returns npos, and substr then keeps the whole text.
    dir = dir.substr(0, dir.find('?'));
    while (!dir.empty()) {
        size_t end = dir.find('/');
        std::string_view comp = dir.substr(0, end);
        // Compares whole components, so names such as "a..b" pass.
        if (comp == "..") return true;
        if (end == std::string_view::npos) break;
        dir = dir.substr(end + 1);
    }
    return false;
}

}  // namespace

uint32_t cfg_check_host_text(std::string_view hostname, std::string_view uri) {
    // A "|" in the hostname would shift the fields on reload: "a|b" with URI "c" would come back
    // as "a" and "b|c". The URI may hold one, because its end is found by the "#" alone.
    if (hostname.empty() || hostname.find('|') != std::string_view::npos) return QOX_ERR_INVAL;
    if (has_bad_char(hostname) || has_bad_char(uri)) return QOX_ERR_INVAL;
    // "%016llx|%s|%s#": 19 characters besides the two texts.
    if (19 + hostname.size() + uri.size() > CFG_LINE_MAX) return QOX_ERR_INVAL;
    return 0;
}

uint32_t cfg_check_svc_path(std::string_view path) {
    if (path.empty() || has_bad_char(path) || escapes_local_dir(path)) return QOX_ERR_INVAL;
    // "%016llx|%016llx_%016llx|%s#": 52 characters besides the path.
    if (52 + path.size() > CFG_LINE_MAX) return QOX_ERR_INVAL;
    return 0;
}

void init_configuration(cfg_table* t, const cfg_item_ops* ops, qox_file_job_conn* conn, qox_process* proc,
                        void* owner, const char* path) {
    // This also clears save_cb and load_cb, so the owner sets them after this call and before it
    // submits the load.
    memset(static_cast<void*>(t), 0, sizeof(*t));
    t->root = QOX_RB_ROOT;
    qox_list_init(&t->list);
    t->ops = ops;
    t->conn = conn;
    t->proc = proc;
    t->owner = owner;
    t->path = dup_text(path);
}

void cfg_table_fini(cfg_table* t) {
    clear_table(t);
    qox_free(t->path);
    t->path = nullptr;
}

void submit_load_services(cfg_table* t) { submit_load(t); }
void submit_load_hosts(cfg_table* t) { submit_load(t); }

cfg_svc* cfg_find_service(const cfg_table* t, uint64_t id) {
    cfg_item* it = find_item(t, id);
    return it ? svc_of(it) : nullptr;
}

cfg_host* cfg_find_host(const cfg_table* t, uint64_t id) {
    cfg_item* it = find_item(t, id);
    return it ? host_of(it) : nullptr;
}

cfg_host* cfg_find_hostname(const cfg_table* t, std::string_view hostname) {
    // The tree is ordered by id only, so a hostname takes a walk of the list. If several records
    // share the name, the first in list order is returned.
    qox_list_for_each(pos, &t->list) {
        cfg_host* h = host_of(qox_list_entry(pos, cfg_item, link));
        if (hostname == h->hostname) return h;
    }
    return nullptr;
}

cfg_item* cfg_item_at(const cfg_table* t, uint32_t index) {
    if (index >= t->count) return nullptr;
    qox_list_for_each(pos, &t->list) {
        // Tests the index before lowering it: index 2 passes two records and returns the third.
        if (index-- == 0) return qox_list_entry(pos, cfg_item, link);
    }
    return nullptr;
}

// Returns once the save is submitted, with the table still unchanged. The path is copied, so the
// caller's text need not outlive the call.
void cfg_add_svc(cfg_table* t, void* ctx, uint64_t id, std::string_view path) {
    submit_change(t, ctx, CFG_CHANGE_ADD, &alloc_svc(id, path)->item);
}

void cfg_remove_svc(cfg_table* t, void* ctx, uint64_t id) {
    submit_change(t, ctx, CFG_CHANGE_DELETE, &alloc_svc(id, "")->item);
}

void cfg_update_svc(cfg_table* t, void* ctx, uint64_t id, std::string_view path) {
    submit_change(t, ctx, CFG_CHANGE_UPDATE, &alloc_svc(id, path)->item);
}

void cfg_add_host(cfg_table* t, void* ctx, uint64_t id, std::string_view hostname, std::string_view uri) {
    submit_change(t, ctx, CFG_CHANGE_ADD, &alloc_host(id, hostname, uri)->item);
}

// The heartbeat fields of the temporary record stay zero and never reach the table, since
// host_update swaps only the two texts.
void cfg_update_host(cfg_table* t, void* ctx, uint64_t id, std::string_view hostname, std::string_view uri) {
    submit_change(t, ctx, CFG_CHANGE_UPDATE, &alloc_host(id, hostname, uri)->item);
}

void cfg_delete_host(cfg_table* t, void* ctx, uint64_t id) {
    submit_change(t, ctx, CFG_CHANGE_DELETE, &alloc_host(id, "", "")->item);
}
