/*
 * Answers questions about a numeric error code from one constant table: its printable name,
 * whether it counts as retried, and whether it concerns a connection. Each query scans the table
 * through the same lookup. A code without a row still gets a name, built on first use and cached
 * under a mutex, but both flags read as false.
 */
#include "qox_quarn/stor_err.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

struct err_row {
    uint32_t code;
    const char* name;
    // The two flags are independent: QOX_ERR_CONN_11 is a connection error that is not retried,
    // QOX_ERR_NOT_READY the reverse.
    bool retried;
    bool connection;
};

// One row per code; the table test checks that every enum value has exactly one.
constexpr err_row k_err_table[] = {
    {QOX_OK, "QOX_OK", false, false},
    {QOX_ERR_NOMEM, "QOX_ERR_NOMEM", false, false},
    {QOX_ERR_PROTO, "QOX_ERR_PROTO", false, false},
    {QOX_ERR_AUTH, "QOX_ERR_AUTH", false, false},
    {QOX_ERR_NET_RETRY, "QOX_ERR_NET_RETRY", true, false},
    {QOX_ERR_NO_SPACE, "QOX_ERR_NO_SPACE", false, false},
    {QOX_ERR_IO, "QOX_ERR_IO", false, false},
    {QOX_ERR_NOT_FOUND, "QOX_ERR_NOT_FOUND", false, false},
    {QOX_ERR_NOT_READY, "QOX_ERR_NOT_READY", true, false},
    {QOX_ERR_CONN_CLOSED, "QOX_ERR_CONN_CLOSED", true, true},
    {QOX_ERR_CONN_11, "QOX_ERR_CONN_11", false, true},
    {QOX_ERR_CONN_12, "QOX_ERR_CONN_12", true, true},
    {QOX_ERR_TIMEOUT, "QOX_ERR_TIMEOUT", true, true},
    {QOX_ERR_RPC_14, "QOX_ERR_RPC_14", true, false},
    {QOX_ERR_CANCELLED, "QOX_ERR_CANCELLED", false, false},
    {QOX_ERR_DIR_NOT_EMPTY, "QOX_ERR_DIR_NOT_EMPTY", false, false},
    {QOX_ERR_BAD_JOURNAL, "QOX_ERR_BAD_JOURNAL", false, false},
    {QOX_ERR_INVAL, "QOX_ERR_INVAL", false, false},
    {QOX_ERR_NO_RESOURCES, "QOX_ERR_NO_RESOURCES", false, false},
    {QOX_ERR_MAINTENANCE, "QOX_ERR_MAINTENANCE", true, false},
    {QOX_ERR_TRY_LATER, "QOX_ERR_TRY_LATER", true, false},
    {QOX_ERR_EXISTS, "QOX_ERR_EXISTS", false, false},
    {QOX_ERR_EPOCH_MISMATCH, "QOX_ERR_EPOCH_MISMATCH", false, false},
    {QOX_ERR_NO_DIR, "QOX_ERR_NO_DIR", false, false},
    {QOX_ERR_DIR_VERSION, "QOX_ERR_DIR_VERSION", false, false},
    {QOX_ERR_VERSION_MISMATCH, "QOX_ERR_VERSION_MISMATCH", false, false},
    {QOX_ERR_LEASE_TIMEOUT, "QOX_ERR_LEASE_TIMEOUT", false, false},
    {QOX_ERR_NO_LEASE, "QOX_ERR_NO_LEASE", false, false},
    {QOX_ERR_STALE_CREATE, "QOX_ERR_STALE_CREATE", false, false},
};

const err_row* find_row(uint32_t code) {
    for (const auto& r : k_err_table)
        if (r.code == code) return &r;
    return nullptr;
}

}  // namespace

const char* qox_stor_err_name(uint32_t code) {
    // Listed codes return a string literal and never take the lock.
    if (const err_row* r = find_row(code)) return r->name;
    static std::mutex lock;
    // Allocated once and never destroyed, so returned pointers stay usable even during static
    // destruction. Rehashing moves no elements, so adding another code leaves earlier names in
    // place.
    static auto* unnamed = new std::unordered_map<uint32_t, std::string>();
    std::lock_guard<std::mutex> l(lock);
    auto& s = (*unnamed)[code];
    // Filled only once: rewriting the string could invalidate a pointer already handed out. An
    // unlisted 9999 becomes "QOX_ERR_9999".
    if (s.empty()) s = "QOX_ERR_" + std::to_string(code);
    return s.c_str();
}

bool qox_stor_err_is_retried(uint32_t code) {
    const err_row* r = find_row(code);
    // An unlisted code is not retried.
    return r && r->retried;
}

bool qox_stor_err_is_connection(uint32_t code) {
    const err_row* r = find_row(code);
    return r && r->connection;
}
