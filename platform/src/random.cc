// Fast non-cryptographic random numbers (xoshiro256**), one state per
// thread. qox_srandom fixes the seed: the calling thread's sequence follows
// from it alone, and every other thread reseeds on its next draw from the
// seed mixed with a thread number of its own, so threads never share a
// stream. A process that never seeds draws its seed from the system.
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "qox/util.h"

namespace {

std::mutex g_lock;
uint64_t g_seed;                       // under g_lock
std::atomic<uint64_t> g_generation{0}; // 0: never seeded
std::atomic<uint64_t> g_thread_no{0};

struct rng_state {
    uint64_t s[4];
    uint64_t generation;   // the seed generation this state was derived from
};
thread_local rng_state t_rng;

uint64_t splitmix64(uint64_t* x) {
    uint64_t z = (*x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// splitmix64 never yields an all-zero xoshiro state from four draws.
void seed_state(rng_state* r, uint64_t seed, uint64_t generation) {
    for (auto& w : r->s) w = splitmix64(&seed);
    r->generation = generation;
}

inline uint64_t rotl64(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t os_seed() {
    uint64_t v = 0;
    ssize_t n;
    do {
        n = getrandom(&v, sizeof(v), 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof(v))) {
        // No entropy source: still differ between processes and runs.
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        v = (uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec)) ^ (uint64_t(getpid()) << 32);
    }
    return v;
}

uint64_t set_seed_locked(uint64_t seed) {
    g_seed = seed;
    uint64_t gen = g_generation.load(std::memory_order_relaxed) + 1;
    g_generation.store(gen, std::memory_order_release);
    return gen;
}

void reseed_thread() {
    std::lock_guard<std::mutex> l(g_lock);
    uint64_t gen = g_generation.load(std::memory_order_relaxed);
    if (gen == 0) gen = set_seed_locked(os_seed());
    uint64_t mix = g_seed ^ (g_thread_no.fetch_add(1, std::memory_order_relaxed) + 1) * 0xd1b54a32d192ed03ull;
    seed_state(&t_rng, mix, gen);
}

}  // namespace

uint64_t qox_random(void) {
    if (QOX_UNLIKELY(t_rng.generation != g_generation.load(std::memory_order_acquire) || t_rng.generation == 0))
        reseed_thread();
    uint64_t* s = t_rng.s;
    uint64_t result = rotl64(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl64(s[3], 45);
    return result;
}

void qox_srandom(uint64_t seed) {
    std::lock_guard<std::mutex> l(g_lock);
    uint64_t gen = set_seed_locked(seed);
    seed_state(&t_rng, seed, gen);
}

void qox_srandomdev(void) { qox_srandom(os_seed()); }
