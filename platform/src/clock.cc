// Clocks, periods and the manual clock of unit tests.
//
// The monotonic time the system sees is CLOCK_MONOTONIC plus an offset that
// is zero unless a test used the manual clock: leaving manual mode after
// advancing it keeps the time where the test left it, so the monotonic time
// never goes backwards and armed timers keep their meaning.
#include "qox/clock.h"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "loop_internal.h"

namespace {

std::atomic<bool> g_manual{false};
std::atomic<uint64_t> g_manual_us{0};
std::atomic<uint64_t> g_offset_us{0};
std::mutex g_mode_lock;

uint64_t read_clock_us(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t real_mono_us() {
    return read_clock_us(CLOCK_MONOTONIC) + g_offset_us.load(std::memory_order_relaxed);
}

uint64_t read_divisor() {
    const char* env = std::getenv("QUARN_TIME_DIVISOR");
    if (!env || !*env) return 1;
    char* end = nullptr;
    unsigned long long v = std::strtoull(env, &end, 10);
    // A malformed or zero divisor leaves the periods as they are.
    if (*end != '\0' || v == 0 || env[0] == '-') return 1;
    return v;
}

}  // namespace

uint64_t get_abs_time_us(void) {
    if (g_manual.load(std::memory_order_acquire)) return g_manual_us.load(std::memory_order_acquire);
    return real_mono_us();
}

uint64_t get_abs_time_ms(void) {
    return get_abs_time_us() / 1000;
}

uint64_t get_real_time_us(void) {
    return read_clock_us(CLOCK_REALTIME);
}

uint64_t get_real_time_ms(void) {
    return get_real_time_us() / 1000;
}

uint64_t qox_time_divisor(void) {
    static const uint64_t divisor = read_divisor();
    return divisor;
}

uint64_t qox_period_ms(uint64_t ms) {
    if (ms == 0) return 0;
    uint64_t d = ms / qox_time_divisor();
    return d ? d : 1;
}

void qox_clock_set_manual(int on) {
    {
        std::lock_guard<std::mutex> l(g_mode_lock);
        bool manual = g_manual.load(std::memory_order_relaxed);
        if (on && !manual) {
            g_manual_us.store(real_mono_us(), std::memory_order_release);
            g_manual.store(true, std::memory_order_release);
        } else if (!on && manual) {
            uint64_t m = g_manual_us.load(std::memory_order_acquire);
            uint64_t r = real_mono_us();
            if (m > r) g_offset_us.fetch_add(m - r, std::memory_order_relaxed);
            g_manual.store(false, std::memory_order_release);
        }
    }
    // Loops sleeping without a time-out must look at their timers again.
    qox::loop::wake_all();
}

int qox_clock_is_manual(void) {
    return g_manual.load(std::memory_order_acquire) ? 1 : 0;
}

void qox_clock_advance_us(uint64_t us) {
    g_manual_us.fetch_add(us, std::memory_order_acq_rel);
    qox::loop::wake_all();
}
