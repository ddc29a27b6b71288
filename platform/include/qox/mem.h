// Accounted allocation. Every allocation site passes a static record; the
// platform keeps per-site counters (live bytes, live blocks, total
// allocations) and dumps them on request (SIGUSR2 in the daemons).
//
// The functions return null on failure; the caller decides: most end the
// process with qox_alloc_failed(), a few carry on. Global operator new and
// delete are routed to one accounted site ("operator new"), so standard
// containers are counted too (operator new still throws std::bad_alloc on
// failure, as the language requires).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qox/base.h"

// One allocation site. Registered with the global table on first use.
struct qox_malloc_item {
    const char* file;
    const char* func;
    int line;
    std::atomic<int> registered;
    std::atomic<int64_t> bytes;     // live bytes
    std::atomic<int64_t> blocks;    // live allocations
    std::atomic<uint64_t> allocs;   // allocations ever made
    qox_malloc_item* next;          // global list, under the table's lock
};

// Register a site explicitly (normally done on first allocation).
QOX_EXPORT void qox_malloc_item_init(qox_malloc_item* item);

QOX_EXPORT void* __qox_malloc(size_t size, qox_malloc_item* item);
QOX_EXPORT void* __qox_zalloc(size_t size, qox_malloc_item* item);
QOX_EXPORT void* __qox_realloc(void* ptr, size_t size, qox_malloc_item* item);
QOX_EXPORT void __qox_free(void* ptr);
QOX_EXPORT char* __qox_strdup(const char* s, qox_malloc_item* item);
QOX_EXPORT char* __qox_strndup(const char* s, size_t n, qox_malloc_item* item);
// Usable size the caller asked for (0 for null).
QOX_EXPORT size_t qox_malloc_size(const void* ptr);

#define QOX_MALLOC_SITE                                                                     \
    ({                                                                                      \
        static qox_malloc_item qox_site_ = {__FILE__, __func__, __LINE__, {0}, {0}, {0}, {0}, nullptr}; \
        &qox_site_;                                                                         \
    })

#define qox_malloc(size) __qox_malloc((size), QOX_MALLOC_SITE)
#define qox_zalloc(size) __qox_zalloc((size), QOX_MALLOC_SITE)
#define qox_realloc(ptr, size) __qox_realloc((ptr), (size), QOX_MALLOC_SITE)
#define qox_free(ptr) __qox_free(ptr)
#define qox_strdup(s) __qox_strdup((s), QOX_MALLOC_SITE)
#define qox_strndup(s, n) __qox_strndup((s), (n), QOX_MALLOC_SITE)

// Extra checks (guard words, poisoning of the first 256 bytes of freed
// blocks) from now on.
QOX_EXPORT void qox_malloc_debug_enable(int on);
// Log every site with live memory at `level`: "file:line func bytes blocks allocs".
QOX_EXPORT void qox_malloc_dump(int level);
// Totals over all sites.
QOX_EXPORT void qox_malloc_totals(int64_t* bytes, int64_t* blocks);
// Fault injection for tests: the n-th next allocation of the qox_malloc
// family (1 = the next one) fails, once; 0 turns it off. operator new is
// not affected (it would throw inside the standard library).
QOX_EXPORT void qox_malloc_fail_after(uint64_t n);
