// Messages and the pools their memory comes from.
//
// A message is two pool blocks: one holds the qox_msg and its inline area,
// the other the data area, which clones share through a reference count.
// Blocks come in size classes, four per power of two (so at most a quarter
// of a block is slack), and freed blocks wait in their class for the next
// allocation instead of going back to the allocator: fresh memory costs page
// faults on every request, a reused block does not. Each class keeps a
// bounded number of blocks, and all classes together a bounded number of
// bytes; beyond that, and for sizes above the largest class, blocks are
// allocated and freed directly.
//
// Messages are freed on any thread (a worker may finish with a received
// message), so every class has its own lock. In front of the classes of
// small blocks each thread keeps a few blocks of its own, moved to and from
// its class several at a time: a loop that makes and frees its messages
// takes a class lock once in several messages, and two loops of one process
// (or a loop and its workers) do not queue on the locks for every block. A
// thread's blocks go back to the classes when it ends. The pools' counts
// and bounds cover the threads' blocks too.
//
// Under AddressSanitizer a pooled block is poisoned, so a use after free or
// a second free of a message or of its data is still reported even though
// the memory was not handed back to the allocator.
#include "qox/msg.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "qox/log.h"
#include "qox/mem.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QOX_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QOX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QOX_POISON(p, n) ((void)(p), (void)(n))
#define QOX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

// Header in front of every block. For a data area it is also the shared
// owner that clones point at.
struct qox_msg_data {
    uint32_t magic;
    int32_t cls;                   // size class, -1 when allocated directly
    std::atomic<uint32_t> refs;    // data areas: number of messages sharing it
    uint32_t cap;                  // usable bytes behind the header
    uint64_t pad[2];
};
static_assert(sizeof(qox_msg_data) == 32, "block header keeps the payload 16-byte aligned");

namespace {

constexpr uint32_t kLive = 0x51b10c4du;
constexpr uint32_t kPooled = 0x51f2ee00u;

constexpr uint32_t kMinClass = 64;               // class 0
constexpr int kMaxShift = 24;                    // largest class: 16 MiB
constexpr int kClasses = 1 + (kMaxShift - 6) * 4;
constexpr uint32_t kMaxSlots = 256;              // blocks kept per class at most
constexpr uint64_t kClassBytes = 32ull << 20;    // bytes kept per class at most
constexpr uint64_t kTotalBytes = 256ull << 20;   // bytes kept in all classes at most

// Class of a request of n bytes, or -1 when it is larger than every class.
constexpr int class_of(uint32_t n) {
    if (n <= kMinClass) return 0;
    int k = 31 - __builtin_clz(n - 1);   // 2^k < n <= 2^(k+1)
    if (k >= kMaxShift) return -1;
    uint32_t base = 1u << k, step = base / 4;
    uint32_t idx = (n - base + step - 1) / step;   // 1..4
    return (k - 6) * 4 + static_cast<int>(idx);
}

constexpr uint32_t class_size(int cls) {
    if (cls == 0) return kMinClass;
    int k = 6 + (cls - 1) / 4;
    uint32_t idx = static_cast<uint32_t>((cls - 1) % 4) + 1;
    uint32_t base = 1u << k;
    return base + idx * (base / 4);
}

struct size_class {
    std::mutex lock;
    uint32_t n = 0;
    qox_msg_data* slots[kMaxSlots];
};

size_class g_classes[kClasses];
std::atomic<uint64_t> g_cached_bytes{0};
std::atomic<uint64_t> g_cached_blocks{0};

uint32_t class_slots(int cls) {
    uint64_t by_bytes = kClassBytes / class_size(cls);
    if (by_bytes < 2) by_bytes = 2;
    return by_bytes < kMaxSlots ? static_cast<uint32_t>(by_bytes) : kMaxSlots;
}

uint8_t* payload(qox_msg_data* h) { return reinterpret_cast<uint8_t*>(h + 1); }
qox_msg_data* header_of(void* p) { return reinterpret_cast<qox_msg_data*>(p) - 1; }

// ---- the threads' own blocks ----

constexpr int kLocalClasses = class_of(4096) + 1;   // blocks of up to 4 KiB
constexpr uint32_t kLocalSlots = 8;                  // per class and thread
constexpr uint32_t kLocalMove = kLocalSlots / 2;     // moved at a time

// Trivially destructible, so that it can be used (and found gone) until the
// thread's storage itself goes.
struct local_cache {
    bool live;   // in use on this thread
    bool gone;   // the thread is ending: its blocks went back
    uint8_t n[kLocalClasses];
    qox_msg_data* slots[kLocalClasses][kLocalSlots];
};
thread_local local_cache t_cache;

// Hands the thread's blocks back when the thread ends.
struct local_release {
    bool armed = false;
    ~local_release();
};
thread_local local_release t_release;

local_cache* my_cache() {
    local_cache* lc = &t_cache;
    if (lc->live) return lc;
    if (lc->gone) return nullptr;
    t_release.armed = true;   // constructs it: its destructor runs at the thread's end
    lc->live = true;
    return lc;
}

// A pooled block goes back to the allocator.
void drop_pooled(qox_msg_data* h, int cls) {
    uint32_t bytes = class_size(cls);
    QOX_UNPOISON(h, sizeof(*h) + bytes);
    g_cached_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    g_cached_blocks.fetch_sub(1, std::memory_order_relaxed);
    h->magic = 0;
    qox_free(h);
}

// Move up to `n` of the thread's pooled blocks of `cls` to the class; those
// it has no room for go back to the allocator.
void local_spill(local_cache* lc, int cls, uint32_t n) {
    size_class& c = g_classes[cls];
    qox_msg_data* extra[kLocalSlots];
    uint32_t dropped = 0;
    {
        std::lock_guard<std::mutex> l(c.lock);
        uint32_t room = class_slots(cls);
        for (uint32_t i = 0; i < n && lc->n[cls]; i++) {
            qox_msg_data* h = lc->slots[cls][--lc->n[cls]];
            if (c.n < room)
                c.slots[c.n++] = h;
            else
                extra[dropped++] = h;
        }
    }
    for (uint32_t i = 0; i < dropped; i++) drop_pooled(extra[i], cls);
}

local_release::~local_release() {
    local_cache* lc = &t_cache;
    if (!lc->live) return;
    lc->live = false;
    lc->gone = true;
    for (int cls = 0; cls < kLocalClasses; cls++)
        if (lc->n[cls]) local_spill(lc, cls, kLocalSlots);
}

// A pooled block of `cls` (poisoned), or null: from the thread's own, which
// are refilled from the class several at a time.
qox_msg_data* pooled_get(int cls) {
    size_class& c = g_classes[cls];
    local_cache* lc = cls < kLocalClasses ? my_cache() : nullptr;
    if (lc && lc->n[cls]) return lc->slots[cls][--lc->n[cls]];
    std::lock_guard<std::mutex> l(c.lock);
    if (!c.n) return nullptr;
    if (lc) {
        for (uint32_t i = 1; i < kLocalMove && c.n > 1; i++) lc->slots[cls][lc->n[cls]++] = c.slots[--c.n];
    }
    return c.slots[--c.n];
}

// Keep the (poisoned) block `h` of `cls`: with the thread's own, spilling
// some to the class when they are full; or in the class. False when there
// is no room: the caller frees it.
bool pooled_put(qox_msg_data* h, int cls) {
    local_cache* lc = cls < kLocalClasses ? my_cache() : nullptr;
    if (lc) {
        if (lc->n[cls] == kLocalSlots) local_spill(lc, cls, kLocalMove);
        lc->slots[cls][lc->n[cls]++] = h;
        return true;
    }
    size_class& c = g_classes[cls];
    std::lock_guard<std::mutex> l(c.lock);
    if (c.n >= class_slots(cls)) return false;
    c.slots[c.n++] = h;
    return true;
}

qox_msg_data* block_get(uint32_t n) {
    int cls = class_of(n);
    if (cls >= 0) {
        qox_msg_data* h = pooled_get(cls);
        if (h) {
            uint32_t bytes = class_size(cls);
            QOX_UNPOISON(h, sizeof(*h) + bytes);
            g_cached_bytes.fetch_sub(bytes, std::memory_order_relaxed);
            g_cached_blocks.fetch_sub(1, std::memory_order_relaxed);
            if (h->magic != kPooled || h->cls != cls) qox_bug("message pool block %p damaged", (void*)h);
            h->magic = kLive;
            h->refs.store(1, std::memory_order_relaxed);
            return h;
        }
    }
    uint64_t bytes = cls >= 0 ? class_size(cls) : n;
    void* mem = qox_malloc(sizeof(qox_msg_data) + bytes);
    if (!mem) return nullptr;
    auto* h = static_cast<qox_msg_data*>(mem);
    h->magic = kLive;
    h->cls = cls;
    new (&h->refs) std::atomic<uint32_t>(1);
    h->cap = static_cast<uint32_t>(bytes);
    h->pad[0] = h->pad[1] = 0;
    return h;
}

void block_put(qox_msg_data* h) {
    if (h->magic != kLive) qox_bug("message block %p freed twice or never allocated", (void*)h);
    int cls = h->cls;
    if (cls >= 0) {
        uint32_t bytes = class_size(cls);
        if (g_cached_bytes.load(std::memory_order_relaxed) + bytes <= kTotalBytes) {
            // Counted and poisoned before it is kept: another thread may
            // take it from the class at once.
            h->magic = kPooled;
            g_cached_bytes.fetch_add(bytes, std::memory_order_relaxed);
            g_cached_blocks.fetch_add(1, std::memory_order_relaxed);
            QOX_POISON(h, sizeof(*h) + bytes);
            if (pooled_put(h, cls)) return;
            QOX_UNPOISON(h, sizeof(*h) + bytes);
            g_cached_bytes.fetch_sub(bytes, std::memory_order_relaxed);
            g_cached_blocks.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    h->magic = 0;
    qox_free(h);
}

}  // namespace

// The RPC engine's side of freeing a message that holds a connection
// reference (rpc_msg.cc).
void qox_rpc_msg_release(qox_msg* m);

qox_msg* qox_msg_alloc(uint32_t data_size, uint32_t inline_size) {
    if (inline_size > UINT32_MAX - sizeof(qox_msg)) return nullptr;
    qox_msg_data* mh = block_get(static_cast<uint32_t>(sizeof(qox_msg)) + inline_size);
    if (!mh) return nullptr;
    qox_msg_data* dh = nullptr;
    if (data_size) {
        dh = block_get(data_size);
        if (!dh) {
            block_put(mh);
            return nullptr;
        }
    }
    auto* m = reinterpret_cast<qox_msg*>(payload(mh));
    memset(m, 0, sizeof(*m) + inline_size);
    qox_list_init(&m->link);
    m->size = data_size;
    m->inline_size = inline_size;
    m->inline_area = inline_size ? reinterpret_cast<uint8_t*>(m + 1) : nullptr;
    m->shared = dh;
    m->data = dh ? payload(dh) : nullptr;
    return m;
}

qox_msg* qox_msg_clone(qox_msg* m) {
    qox_msg_data* mh = block_get(static_cast<uint32_t>(sizeof(qox_msg)) + m->inline_size);
    if (!mh) return nullptr;
    auto* c = reinterpret_cast<qox_msg*>(payload(mh));
    memset(c, 0, sizeof(*c));
    qox_list_init(&c->link);
    c->size = m->size;
    c->inline_size = m->inline_size;
    c->inline_area = m->inline_size ? reinterpret_cast<uint8_t*>(c + 1) : nullptr;
    if (m->inline_size) memcpy(c->inline_area, m->inline_area, m->inline_size);
    c->data = m->data;
    c->shared = m->shared;
    if (c->shared) c->shared->refs.fetch_add(1, std::memory_order_relaxed);
    return c;
}

void qox_msg_free(qox_msg* m) {
    while (m) {
        qox_msg_data* mh = header_of(m);
        if (mh->magic != kLive) qox_bug("message %p freed twice or never allocated", (void*)m);
        qox_msg* next = m->response;
        if (m->conn) qox_rpc_msg_release(m);
        if (qox_msg_data* dh = m->shared) {
            if (dh->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) block_put(dh);
        }
        block_put(mh);
        m = next;
    }
}

qox_msg* qox_alloc_input_msg(uint32_t size) { return qox_msg_alloc(size, 0); }
qox_msg* qox_alloc_output_msg(uint32_t size) { return qox_msg_alloc(size, 0); }
void qox_free_msg(qox_msg* m) { qox_msg_free(m); }

void qox_msg_pool_stats(uint64_t* cached_bytes, uint64_t* cached_blocks) {
    if (cached_bytes) *cached_bytes = g_cached_bytes.load(std::memory_order_relaxed);
    if (cached_blocks) *cached_blocks = g_cached_blocks.load(std::memory_order_relaxed);
}
