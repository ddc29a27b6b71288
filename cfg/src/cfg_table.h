// The cluster configuration in memory: two tables (services and hosts),
// each loaded at start-up from its epoch-versioned file in the
// configuration root ("services.cfg", "hosts.cfg") and rewritten whole
// under the next epoch at every change. A change reaches memory only once
// the new file is durable.
//
// Line formats (every number 16 lower-case hexadecimal digits):
//   services  "%016llx|%016llx_%016llx|%s#\n"  id, partition low_high, path
//   hosts     "%016llx|%s|%s#\n"               id, hostname, cluster URI
//
// Grammar accepted when reading (both files unless said otherwise):
// - a line (without its newline) of 1025 characters or more is refused;
// - exactly one leading blank or tab is skipped; a line then empty is
//   skipped;
// - numbers read as the C conversion "%llx" reads them; a services line
//   starts "%llx|%llx_%llx|", a hosts line "%llx|";
// - services: the path runs from after the second "|" to the first "#"
//   after it and is not empty;
// - hosts: the hostname runs between the first and second "|" and is not
//   empty; the cluster URI from after the second "|" to the first "#"
//   after it, possibly empty;
// - the "#" is required; what follows it is ignored;
// - an id the table already holds is refused.
// Every refusal is -EINVAL and fails the whole load.
//
// Tables are touched only on the event loop, except by the load job, which
// fills its table before any request is admitted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qox/fileio.h"
#include "qox/list.h"
#include "qox/netaddr.h"
#include "qox/rbtree.h"
#include "quarn_cfg/perf_stats.h"

enum : uint32_t {
    CFG_LINE_MAX = 1024,        // longest line the reader accepts, newline excluded
};

// The head of every record.
struct cfg_item {
    qox_list link;              // the table's list, in file order
    rb_node node;               // the table's tree, by id
    uint64_t id;
};

struct cfg_svc {
    cfg_item item;
    uint64_t low;
    uint64_t high;
    char* path;
};

struct cfg_host {
    cfg_item item;
    char* hostname;
    char* uri;
    // What the host's last heartbeat brought (zero before any).
    uint32_t state;
    uint64_t uptime_ms;
    qox_netaddr addr;
    uint32_t perf_len;
    uint32_t perf_cap;
    uint8_t* perf;
    qox_perf_acc acc;
};

enum cfg_change_kind : uint32_t { CFG_CHANGE_ADD = 1, CFG_CHANGE_DELETE = 2, CFG_CHANGE_UPDATE = 3 };

struct cfg_table;
typedef void (*cfg_save_cb)(cfg_table* t, void* ctx, int status);
typedef void (*cfg_load_cb)(cfg_table* t, int status);

struct cfg_item_ops;

struct cfg_table {
    rb_root root;
    qox_list list;
    uint64_t epoch;
    void* owner;
    qox_process* proc;          // the loop the jobs complete on
    char* path;
    qox_file_job_conn* conn;
    cfg_save_cb save_cb;
    cfg_load_cb load_cb;
    const cfg_item_ops* ops;
    uint32_t count;
    qox_file_job load_job;
    int loaded;                 // 1 once the load completed without error
};

// The table's kind: services or hosts.
extern const cfg_item_ops cfg_svc_ops;
extern const cfg_item_ops cfg_host_ops;

// Zero the table and set its kind, connection, loop, owner and path (a
// copy).
void init_configuration(cfg_table* t, const cfg_item_ops* ops, qox_file_job_conn* conn, qox_process* proc,
                        void* owner, const char* path);
// Free every record and the path.
void cfg_table_fini(cfg_table* t);
// Start the load job; the load callback gets the status.
void submit_load_services(cfg_table* t);
void submit_load_hosts(cfg_table* t);

cfg_svc* cfg_find_service(const cfg_table* t, uint64_t id);
cfg_host* cfg_find_host(const cfg_table* t, uint64_t id);
// A host with this hostname (same bytes), or null.
cfg_host* cfg_find_hostname(const cfg_table* t, std::string_view hostname);
// The record at `index` in list order, or null.
cfg_item* cfg_item_at(const cfg_table* t, uint32_t index);

// Changes: each starts one save of the whole file; the save callback then
// gets (table, ctx, status). An add carries an id the table lacks, a delete
// or update one it holds (callers check; anything else is a broken
// invariant).
void cfg_add_svc(cfg_table* t, void* ctx, uint64_t id, std::string_view path);
void cfg_remove_svc(cfg_table* t, void* ctx, uint64_t id);
void cfg_update_svc(cfg_table* t, void* ctx, uint64_t id, std::string_view path);
void cfg_add_host(cfg_table* t, void* ctx, uint64_t id, std::string_view hostname, std::string_view uri);
void cfg_update_host(cfg_table* t, void* ctx, uint64_t id, std::string_view hostname, std::string_view uri);
void cfg_delete_host(cfg_table* t, void* ctx, uint64_t id);

// ---- lines -----------------------------------------------------------------------------------

struct cfg_svc_line {
    uint64_t id, low, high;
    std::string_view path;
};
struct cfg_host_line {
    uint64_t id;
    std::string_view hostname, uri;
};
// Parse one line (NUL-terminated at line[len]) by the grammar above: 0 with
// the fields, 1 for a line to skip, -EINVAL.
int cfg_parse_svc_line(const char* line, size_t len, cfg_svc_line* out);
int cfg_parse_host_line(const char* line, size_t len, cfg_host_line* out);

// Text a change may carry, checked before any save so that every file we
// write loads again and no local path leaves its directory: 0, or
// QOX_ERR_INVAL. A hostname is not empty and holds no "|"; no hostname,
// cluster URI or path holds "#" or a control character; a path is not
// empty, and a local one ("svc://<host>/<dir>[?params]") has no ".."
// component in its directory part; the rendered line stays within
// CFG_LINE_MAX.
uint32_t cfg_check_host_text(std::string_view hostname, std::string_view uri);
uint32_t cfg_check_svc_path(std::string_view path);
