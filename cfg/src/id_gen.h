// The service id generator: cluster-wide unique 64-bit numbers handed out
// one after another (message 0x1146). The counter lives in "id_gen" in the
// configuration root: exactly 8 bytes at offset 0, the last number handed
// out, in the host's byte order. Every number is synced to disk before it
// is handed out; the file stays open for the life of the process.
#pragma once

#include <cstdint>

#include "qox/fileio.h"
#include "qox/list.h"

struct qox_stor_req;
struct cfg_service;

struct id_generator {
    uint64_t last;              // the last number handed out
    char* path;
    int fd;                     // -1 until loaded
    int ready;
    qox_stor_req* in_progress;  // the request whose save job runs
    qox_file_job job;
    uint64_t saved;             // the number the save job made durable
    qox_list waiting;           // generate-id requests, in arrival order
    cfg_service* owner;
    void (*loaded)(id_generator* g);    // the load succeeded (on the loop)
};

// Set up the generator and submit its load on the owner's connection. A
// failed load ends the process ("Can't load ID").
void quarn_cfg_init_id_generator(id_generator* g, cfg_service* owner, const char* path);
// Handler of 0x1146.
void quarn_cfg_gen_id(qox_stor_req* req);
void quarn_cfg_id_generator_fini(id_generator* g);
