// The files of a B-tree storage as the block cache and the daemons reach
// them, and the storage's services to the block cache.
#pragma once

#include <cstdint>

#include "qox/fileio.h"
#include "qox_quarn/clnt_ctx.h"

struct qox_stor_file;

// What the block cache asks of its storage.
struct qox_stor_callbacks {
    // The file record that holds block `id` (never null for an id the
    // storage handed out).
    qox_stor_file* (*get_file)(qox_stor_callbacks* cb, uint64_t id);
    // A checkpoint number begins (its marker is durable): the storage keeps
    // it in its superblock.
    void (*chkpt_notify)(qox_stor_callbacks* cb, uint64_t chkpt_sn);
};

// One file of a storage: the index file or a data pool file.
struct qox_stor_file {
    // Start an fsync of the file and make `ctx` wait for it; the status (1).
    int (*fsync)(qox_stor_file* f, qox_stor_clnt_ctx* ctx);
    // Data pools only (null in the index file's record).
    uint64_t (*fsync_sn)(qox_stor_file* f);
    uint64_t (*compl_sn)(qox_stor_file* f);
    int (*fsync_dirty)(qox_stor_file* f, uint64_t sn, qox_stor_clnt_ctx* ctx);
    void (*flush_range)(qox_stor_file* f, uint64_t off, uint32_t len);
    int fd;
    qox_sync_io_ctx sio;            // the file's sync I/O context
    qox_stor_callbacks* cb;         // the owning storage's
    qox_stor_clnt_ctx ctx;          // the block cache waits here for this file's checkpoint fsync
    const char* name;               // for messages
};
