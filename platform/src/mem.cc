// Accounted allocation.
//
// Every block carries a 32-byte header in front of the caller's bytes:
//
//   site    the qox_malloc_item charged for the block
//   size    the size the caller asked for
//   offset  distance from the start of the underlying allocation to the
//           caller's bytes (32, or the alignment for over-aligned blocks)
//   flags   kGuarded: a back guard follows the caller's bytes
//   magic   kLiveMagic while allocated, kFreedMagic once freed
//   front   kFrontGuard (checked on free for guarded blocks)
//
// 32 bytes keep the caller's pointer 16-byte aligned. In debug mode
// (qox_malloc_debug_enable, which the daemons turn on) new blocks get an
// 8-byte back guard and freed blocks are poisoned; a broken guard found on
// free or realloc is a bug. Poisoning covers the first kPoisonMax bytes
// only (links, pointers and counts live at the front of a structure): a
// full poison of the journal's batch and block buffers cost the servers a
// sixth of their CPU on the commit path.
//
// Sites are static records registered on first use in a lock-free list that
// only grows, so a dump can walk it at any time. Counters are relaxed
// atomics: a dump is a snapshot, not a transaction.
#include "qox/mem.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qox/log.h"

namespace {

struct BlockHdr {
    qox_malloc_item* site;
    uint64_t size;
    uint32_t offset;
    uint32_t flags;
    uint32_t magic;
    uint32_t front;
};
static_assert(sizeof(BlockHdr) == 32, "the header keeps 16-byte alignment");

constexpr uint32_t kGuarded = 1;
constexpr uint32_t kLiveMagic = 0x51a110c8;
constexpr uint32_t kFreedMagic = 0xdeadf4ee;
constexpr uint32_t kFrontGuard = 0xfeedc0de;
constexpr uint64_t kBackGuard = 0xa5c3e1f00f1e3c5aull;
constexpr size_t kGuardLen = sizeof(kBackGuard);
constexpr unsigned char kPoison = 0x6b;
constexpr size_t kPoisonMax = 256;

std::atomic<qox_malloc_item*> g_sites{nullptr};
std::atomic<bool> g_debug{false};
std::atomic<uint64_t> g_fail_countdown{0};

qox_malloc_item g_new_site = {"operator new", "operator new", 0, {0}, {0}, {0}, {0}, nullptr};

BlockHdr* hdr_of(const void* p) {
    return reinterpret_cast<BlockHdr*>(const_cast<char*>(static_cast<const char*>(p)) - sizeof(BlockHdr));
}

// Fault injection: true when this allocation is the one to fail.
bool injected_failure() {
    uint64_t c = g_fail_countdown.load(std::memory_order_relaxed);
    while (c != 0) {
        if (g_fail_countdown.compare_exchange_weak(c, c - 1, std::memory_order_relaxed)) return c == 1;
    }
    return false;
}

void charge(qox_malloc_item* it, uint64_t size) {
    if (QOX_UNLIKELY(it->registered.load(std::memory_order_acquire) == 0)) qox_malloc_item_init(it);
    it->bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
    it->blocks.fetch_add(1, std::memory_order_relaxed);
    it->allocs.fetch_add(1, std::memory_order_relaxed);
}

void uncharge(qox_malloc_item* it, uint64_t size) {
    it->bytes.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
    it->blocks.fetch_sub(1, std::memory_order_relaxed);
}

void set_back_guard(void* user, uint64_t size) {
    memcpy(static_cast<char*>(user) + size, &kBackGuard, kGuardLen);
}

// Checks every block handed back to us; a failure means the caller wrote
// outside its block, freed it twice or passed a foreign pointer.
BlockHdr* checked_hdr(void* user) {
    BlockHdr* h = hdr_of(user);
    if (QOX_UNLIKELY(h->magic != kLiveMagic)) {
        if (h->magic == kFreedMagic) qox_bug("block %p freed twice", user);
        qox_bug("block %p was not allocated here or its header was overwritten", user);
    }
    if (h->flags & kGuarded) {
        uint64_t back;
        memcpy(&back, static_cast<char*>(user) + h->size, kGuardLen);
        if (QOX_UNLIKELY(h->front != kFrontGuard || back != kBackGuard)) {
            qox_malloc_item* s = h->site;
            qox_bug("memory guard broken (%s) of block %p, %" PRIu64 " bytes from %s:%d %s",
                    h->front != kFrontGuard ? "before" : "after", user, h->size, s->file, s->line, s->func);
        }
    }
    return h;
}

// Allocate `size` bytes aligned to `align` (a power of two, at least 16)
// for `site`. Null on failure.
void* alloc_block(size_t size, size_t align, qox_malloc_item* site, bool zero, bool may_inject) {
    if (may_inject && QOX_UNLIKELY(injected_failure())) return nullptr;
    bool guard = g_debug.load(std::memory_order_relaxed);
    size_t hdrspace = align <= sizeof(BlockHdr) ? sizeof(BlockHdr) : align;
    size_t extra = hdrspace + (guard ? kGuardLen : 0);
    if (size > SIZE_MAX - extra) return nullptr;
    void* raw;
    if (align <= 16) {
        raw = zero ? calloc(1, size + extra) : malloc(size + extra);
    } else {
        if (posix_memalign(&raw, align, size + extra) != 0) raw = nullptr;
        if (raw && zero) memset(static_cast<char*>(raw) + hdrspace, 0, size);
    }
    if (!raw) return nullptr;
    char* user = static_cast<char*>(raw) + hdrspace;
    BlockHdr* h = hdr_of(user);
    h->site = site;
    h->size = size;
    h->offset = static_cast<uint32_t>(hdrspace);
    h->flags = guard ? kGuarded : 0;
    h->magic = kLiveMagic;
    h->front = kFrontGuard;
    if (guard) set_back_guard(user, size);
    charge(site, size);
    return user;
}

void free_block(void* user) {
    if (!user) return;
    BlockHdr* h = checked_hdr(user);
    uncharge(h->site, h->size);
    void* raw = static_cast<char*>(user) - h->offset;
    if ((h->flags & kGuarded) || g_debug.load(std::memory_order_relaxed))
        memset(user, kPoison, h->size < kPoisonMax ? h->size : kPoisonMax);
    h->magic = kFreedMagic;
    free(raw);
}

// operator new: the standard's loop over the new-handler, then bad_alloc.
void* new_block(size_t size, size_t align) {
    for (;;) {
        void* p = alloc_block(size, align, &g_new_site, false, false);
        if (p) return p;
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}

void* new_block_nothrow(size_t size, size_t align) noexcept {
    try {
        return new_block(size, align);
    } catch (...) {
        return nullptr;
    }
}

size_t new_align(std::align_val_t a) {
    size_t v = static_cast<size_t>(a);
    return v < 16 ? 16 : v;
}

}  // namespace

void qox_malloc_item_init(qox_malloc_item* item) {
    int expected = 0;
    if (!item->registered.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    qox_malloc_item* head = g_sites.load(std::memory_order_relaxed);
    do {
        item->next = head;
    } while (!g_sites.compare_exchange_weak(head, item, std::memory_order_release, std::memory_order_relaxed));
}

void* __qox_malloc(size_t size, qox_malloc_item* item) { return alloc_block(size, 16, item, false, true); }

void* __qox_zalloc(size_t size, qox_malloc_item* item) { return alloc_block(size, 16, item, true, true); }

void* __qox_realloc(void* ptr, size_t size, qox_malloc_item* item) {
    if (!ptr) return __qox_malloc(size, item);
    BlockHdr* h = checked_hdr(ptr);
    uint64_t old_size = h->size;
    if (h->offset != sizeof(BlockHdr)) {
        // An over-aligned block (from operator new): move it.
        void* n = __qox_malloc(size, item);
        if (!n) return nullptr;
        memcpy(n, ptr, old_size < size ? old_size : size);
        free_block(ptr);
        return n;
    }
    if (injected_failure()) return nullptr;
    bool guard = g_debug.load(std::memory_order_relaxed);
    size_t extra = sizeof(BlockHdr) + (guard ? kGuardLen : 0);
    if (size > SIZE_MAX - extra) return nullptr;
    qox_malloc_item* old_site = h->site;
    void* raw = realloc(h, size + extra);
    if (!raw) return nullptr;   // the old block is untouched
    uncharge(old_site, old_size);
    h = static_cast<BlockHdr*>(raw);
    char* user = static_cast<char*>(raw) + sizeof(BlockHdr);
    h->site = item;
    h->size = size;
    h->flags = guard ? kGuarded : 0;
    if (guard) set_back_guard(user, size);
    charge(item, size);
    return user;
}

void __qox_free(void* ptr) { free_block(ptr); }

char* __qox_strdup(const char* s, qox_malloc_item* item) {
    size_t n = strlen(s);
    char* d = static_cast<char*>(__qox_malloc(n + 1, item));
    if (d) memcpy(d, s, n + 1);
    return d;
}

char* __qox_strndup(const char* s, size_t n, qox_malloc_item* item) {
    n = strnlen(s, n);
    char* d = static_cast<char*>(__qox_malloc(n + 1, item));
    if (d) {
        memcpy(d, s, n);
        d[n] = '\0';
    }
    return d;
}

size_t qox_malloc_size(const void* ptr) { return ptr ? hdr_of(ptr)->size : 0; }

void qox_malloc_debug_enable(int on) { g_debug.store(on != 0, std::memory_order_relaxed); }

void qox_malloc_dump(int level) {
    int64_t tb = 0, tn = 0;
    for (qox_malloc_item* it = g_sites.load(std::memory_order_acquire); it; it = it->next) {
        int64_t b = it->bytes.load(std::memory_order_relaxed);
        int64_t n = it->blocks.load(std::memory_order_relaxed);
        tb += b;
        tn += n;
        if (b == 0 && n == 0) continue;
        qox_log(level, "%s:%d %s %" PRId64 " %" PRId64 " %" PRIu64, it->file, it->line, it->func, b, n,
                it->allocs.load(std::memory_order_relaxed));
    }
    qox_log(level, "memory total %" PRId64 " bytes in %" PRId64 " blocks", tb, tn);
}

void qox_malloc_totals(int64_t* bytes, int64_t* blocks) {
    int64_t tb = 0, tn = 0;
    for (qox_malloc_item* it = g_sites.load(std::memory_order_acquire); it; it = it->next) {
        tb += it->bytes.load(std::memory_order_relaxed);
        tn += it->blocks.load(std::memory_order_relaxed);
    }
    if (bytes) *bytes = tb;
    if (blocks) *blocks = tn;
}

void qox_malloc_fail_after(uint64_t n) { g_fail_countdown.store(n, std::memory_order_relaxed); }

// ---- global operator new and delete -------------------------------------------------
// Standard containers are allowed, so their memory is accounted too, to the
// one site "operator new". (A sanitizer runtime may bring its own operators,
// which then take precedence over these.)

#define QOX_NEW_API __attribute__((visibility("default")))

QOX_NEW_API void* operator new(size_t n) { return new_block(n, 16); }
QOX_NEW_API void* operator new[](size_t n) { return new_block(n, 16); }
QOX_NEW_API void* operator new(size_t n, const std::nothrow_t&) noexcept { return new_block_nothrow(n, 16); }
QOX_NEW_API void* operator new[](size_t n, const std::nothrow_t&) noexcept { return new_block_nothrow(n, 16); }
QOX_NEW_API void* operator new(size_t n, std::align_val_t a) { return new_block(n, new_align(a)); }
QOX_NEW_API void* operator new[](size_t n, std::align_val_t a) { return new_block(n, new_align(a)); }
QOX_NEW_API void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return new_block_nothrow(n, new_align(a));
}
QOX_NEW_API void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return new_block_nothrow(n, new_align(a));
}

QOX_NEW_API void operator delete(void* p) noexcept { free_block(p); }
QOX_NEW_API void operator delete[](void* p) noexcept { free_block(p); }
QOX_NEW_API void operator delete(void* p, const std::nothrow_t&) noexcept { free_block(p); }
QOX_NEW_API void operator delete[](void* p, const std::nothrow_t&) noexcept { free_block(p); }
QOX_NEW_API void operator delete(void* p, size_t) noexcept { free_block(p); }
QOX_NEW_API void operator delete[](void* p, size_t) noexcept { free_block(p); }
QOX_NEW_API void operator delete(void* p, std::align_val_t) noexcept { free_block(p); }
QOX_NEW_API void operator delete[](void* p, std::align_val_t) noexcept { free_block(p); }
QOX_NEW_API void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free_block(p); }
QOX_NEW_API void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free_block(p); }
QOX_NEW_API void operator delete(void* p, size_t, std::align_val_t) noexcept { free_block(p); }
QOX_NEW_API void operator delete[](void* p, size_t, std::align_val_t) noexcept { free_block(p); }
