// Timers: a binary min-heap per loop ordered by (expiry, arming sequence),
// so timers with the same expiry fire in the order they were armed. Each
// timer records its heap index, which makes re-arming and deleting
// O(log n) without searching.
#include "loop_internal.h"
#include "qox/clock.h"

using namespace qox::loop;

namespace {

bool before(const qox_timer* a, const qox_timer* b) {
    if (a->expires_us != b->expires_us) return a->expires_us < b->expires_us;
    return a->seq < b->seq;
}

void place(std::vector<qox_timer*>& h, size_t i, qox_timer* t) {
    h[i] = t;
    t->heap_idx = static_cast<int32_t>(i);
}

void sift_up(std::vector<qox_timer*>& h, size_t i) {
    qox_timer* t = h[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!before(t, h[parent])) break;
        place(h, i, h[parent]);
        i = parent;
    }
    place(h, i, t);
}

void sift_down(std::vector<qox_timer*>& h, size_t i) {
    qox_timer* t = h[i];
    size_t n = h.size();
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && before(h[child + 1], h[child])) child++;
        if (!before(h[child], t)) break;
        place(h, i, h[child]);
        i = child;
    }
    place(h, i, t);
}

void heap_remove(std::vector<qox_timer*>& h, qox_timer* t) {
    auto i = static_cast<size_t>(t->heap_idx);
    qox_timer* last = h.back();
    h.pop_back();
    t->heap_idx = -1;
    if (last == t) return;
    place(h, i, last);
    if (i > 0 && before(last, h[(i - 1) / 2]))
        sift_up(h, i);
    else
        sift_down(h, i);
}

qox_loop_impl* timer_loop(qox_timer* t) {
    if (!t->proc) t->proc = qox_current_process();
    return t->proc->impl;
}

}  // namespace

void init_timer(qox_timer* t, qox_process* p, qox_timer_fn fn, void* data) {
    t->proc = p;
    t->fn = fn;
    t->data = data;
    t->expires_us = 0;
    t->seq = 0;
    t->heap_idx = -1;
}

void mod_timer_us(qox_timer* t, uint64_t us) {
    qox_loop_impl* impl = timer_loop(t);
    auto& h = impl->heap;
    if (t->heap_idx >= 0) heap_remove(h, t);
    uint64_t now = get_abs_time_us();
    t->expires_us = us > UINT64_MAX - now ? UINT64_MAX : now + us;   // "never" stays never
    t->seq = ++impl->timer_seq;
    h.push_back(t);
    sift_up(h, h.size() - 1);
}

void mod_timer(qox_timer* t, uint64_t ms) {
    uint64_t us = ms > UINT64_MAX / 1000 ? UINT64_MAX : ms * 1000;
    mod_timer_us(t, us);
}

int del_timer_sync(qox_timer* t) {
    if (t->heap_idx < 0) return 0;
    heap_remove(timer_loop(t)->heap, t);
    return 1;
}

int timer_pending(const qox_timer* t) {
    return t->heap_idx >= 0;
}

namespace qox::loop {

int64_t timers_wait_us(qox_loop_impl* impl) {
    if (impl->heap.empty()) return -1;
    uint64_t now = get_abs_time_us();
    uint64_t exp = impl->heap.front()->expires_us;
    if (exp <= now) return 0;
    // The manual clock moves only when a test advances it, which wakes us.
    if (qox_clock_is_manual()) return -1;
    uint64_t d = exp - now;
    return d > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(d);
}

// Fire the timers due now. A timer armed during this pass waits for the next
// one even when already due (mod_timer(0) from a callback must not fire
// inside the same pass, or a self-re-arming timer would never let the loop
// go on). Such a timer has expiry >= `now`, and ties order by sequence, so
// the first one at the top ends the pass.
void timers_run(qox_loop_impl* impl) {
    auto& h = impl->heap;
    uint64_t now = get_abs_time_us();
    uint64_t last_seq = impl->timer_seq;
    while (!h.empty()) {
        qox_timer* t = h.front();
        if (t->expires_us > now || t->seq > last_seq) break;
        heap_remove(h, t);
        t->fn(t);
    }
}

}  // namespace qox::loop
