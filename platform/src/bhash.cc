// Ageing bit hash: two generations of 2^order bits.
#include <cerrno>
#include <cstring>

#include "qox/mem.h"
#include "qox/util.h"

namespace {

constexpr uint32_t kMaxOrder = 32;   // bit positions are 32-bit

size_t bhash_words(uint32_t order) {
    uint64_t bits = uint64_t(1) << order;
    return bits < 64 ? 1 : static_cast<size_t>(bits / 64);
}

uint32_t bhash_mask(uint32_t order) { return order >= 32 ? UINT32_MAX : (uint32_t(1) << order) - 1; }

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

// Murmur-style 32-bit hash: 4-byte blocks mixed into the state, the tail
// folded in, then a final avalanche so that every input bit reaches the
// top bits (which are the ones kept for small orders).
uint32_t hash32(const uint8_t* p, size_t len, uint32_t seed) {
    constexpr uint32_t c1 = 0xcc9e2d51u, c2 = 0x1b873593u;
    uint32_t h = seed;
    size_t blocks = len / 4;
    for (size_t i = 0; i < blocks; i++) {
        uint32_t k = qox_get_le32(p + 4 * i);
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = rotl32(h, 13);
        h = h * 5 + 0xe6546b64u;
    }
    const uint8_t* tail = p + 4 * blocks;
    uint32_t k = 0;
    switch (len & 3) {
    case 3: k ^= uint32_t(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= uint32_t(tail[1]) << 8; [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
    }
    h ^= static_cast<uint32_t>(len);
    return fmix32(h);
}

}  // namespace

int qox_bhash_ageing_init(qox_bhash_ageing* h, uint32_t order) {
    h->order = order;
    h->cur = h->old = nullptr;
    if (order > kMaxOrder) return -EINVAL;
    size_t words = bhash_words(order);
    h->cur = static_cast<uint64_t*>(qox_zalloc(words * sizeof(uint64_t)));
    h->old = static_cast<uint64_t*>(qox_zalloc(words * sizeof(uint64_t)));
    if (!h->cur || !h->old) {
        qox_bhash_ageing_fini(h);
        return -ENOMEM;
    }
    return 0;
}

void qox_bhash_ageing_fini(qox_bhash_ageing* h) {
    qox_free(h->cur);
    qox_free(h->old);
    h->cur = h->old = nullptr;
}

// Positions beyond 2^order wrap around rather than write outside the set.
void qox_bhash_ageing_set(qox_bhash_ageing* h, uint32_t idx) {
    idx &= bhash_mask(h->order);
    h->cur[idx / 64] |= uint64_t(1) << (idx % 64);
}

int qox_bhash_ageing_test(const qox_bhash_ageing* h, uint32_t idx) {
    idx &= bhash_mask(h->order);
    uint64_t bit = uint64_t(1) << (idx % 64);
    return ((h->cur[idx / 64] | h->old[idx / 64]) & bit) != 0;
}

void qox_bhash_ageing_cleanup(qox_bhash_ageing* h) {
    uint64_t* t = h->old;
    h->old = h->cur;
    h->cur = t;
    std::memset(h->cur, 0, bhash_words(h->order) * sizeof(uint64_t));
}

uint32_t qox_bhash_bit_idx(const void* data, size_t len, uint32_t seed, uint32_t order) {
    if (order == 0) return 0;
    uint32_t hv = hash32(static_cast<const uint8_t*>(data), len, seed);
    return order >= 32 ? hv : hv >> (32 - order);
}
