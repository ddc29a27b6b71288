// The one numbering of error codes of the whole system. Codes travel in
// error replies and in the low 31 bits of a message's status word.
#pragma once

#include <cstdint>

enum qox_stor_err : uint32_t {
    QOX_OK = 0,
    QOX_ERR_NOMEM = 1,              // memory ran out while serving a request
    QOX_ERR_PROTO = 2,              // malformed message or reply, unserved type or operation
    QOX_ERR_AUTH = 3,               // the peer has not authenticated
    QOX_ERR_NET_RETRY = 4,          // transport failure; try again after a pause
    QOX_ERR_NO_SPACE = 5,           // no space on a device, quota exhausted
    QOX_ERR_IO = 6,                 // a file operation failed, stored data is damaged
    QOX_ERR_NOT_FOUND = 8,          // name, object, id, key, host or service not found
    QOX_ERR_NOT_READY = 9,          // configuration not loaded, no partition covers a tag, aborted records
    QOX_ERR_CONN_CLOSED = 10,       // the connection was closed
    QOX_ERR_CONN_11 = 11,           // connection-level failure (transport)
    QOX_ERR_CONN_12 = 12,           // connection-level failure (transport)
    QOX_ERR_TIMEOUT = 13,           // connection-level time-out
    QOX_ERR_RPC_14 = 14,            // failure reported by the transport
    QOX_ERR_CANCELLED = 18,         // a client operation was aborted
    QOX_ERR_DIR_NOT_EMPTY = 26,
    QOX_ERR_BAD_JOURNAL = 29,       // a journal header fails its checks
    QOX_ERR_INVAL = 30,             // invalid argument, id, operation, flags or type
    QOX_ERR_NO_RESOURCES = 33,      // a limit is reached (ENOMEM, ENFILE, EMFILE)
    QOX_ERR_MAINTENANCE = 34,       // server in maintenance: only ping is admitted
    QOX_ERR_TRY_LATER = 40,
    QOX_ERR_EXISTS = 70,
    QOX_ERR_EPOCH_MISMATCH = 72,
    QOX_ERR_NO_DIR = 75,
    QOX_ERR_DIR_VERSION = 76,
    QOX_ERR_VERSION_MISMATCH = 80,
    QOX_ERR_LEASE_TIMEOUT = 81,
    QOX_ERR_NO_LEASE = 82,
    QOX_ERR_STALE_CREATE = 83,
};

// Name of a code ("QOX_ERR_IO"), or "QOX_ERR_<n>" text for a code without
// a name (the text lives as long as the process).
const char* qox_stor_err_name(uint32_t code);
// Transient codes the client library retries: 4, 9, 10, 12, 13, 14, 34, 40.
bool qox_stor_err_is_retried(uint32_t code);
// Connection-level codes 10 to 13, after which an address is taken for stale.
bool qox_stor_err_is_connection(uint32_t code);
