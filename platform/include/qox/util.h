// Small helpers: the ageing bit hash, random numbers, CRC-32 and MD5.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qox/base.h"

// ---- ageing bit hash ------------------------------------------------------------
// A bit set of 2^order bits in two generations. Setting marks the current
// generation; a test looks at both; an ageing step drops the older
// generation and starts a new current one, so a mark fades after two steps
// unless it is set again.
struct qox_bhash_ageing {
    uint32_t order;
    uint64_t* cur;
    uint64_t* old;
};

QOX_EXPORT int qox_bhash_ageing_init(qox_bhash_ageing* h, uint32_t order);   // 0 or -ENOMEM
QOX_EXPORT void qox_bhash_ageing_fini(qox_bhash_ageing* h);
QOX_EXPORT void qox_bhash_ageing_set(qox_bhash_ageing* h, uint32_t idx);
QOX_EXPORT int qox_bhash_ageing_test(const qox_bhash_ageing* h, uint32_t idx);
QOX_EXPORT void qox_bhash_ageing_cleanup(qox_bhash_ageing* h);
// Bit position of `len` bytes under `seed` for a hash of 2^order bits.
QOX_EXPORT uint32_t qox_bhash_bit_idx(const void* data, size_t len, uint32_t seed, uint32_t order);

// ---- random numbers ----------------------------------------------------------------
// A fast generator for values that need not be secret (epochs, lease ids,
// jitter). Anything that must be unguessable uses RAND_bytes instead.
QOX_EXPORT uint64_t qox_random(void);
QOX_EXPORT void qox_srandom(uint64_t seed);
// Seed from the operating system.
QOX_EXPORT void qox_srandomdev(void);

// ---- checksums ----------------------------------------------------------------------
// CRC-32 (IEEE, zlib's crc32): qox_crc32(0, data, len) is the checksum of
// `data`; passing a previous result continues it.
QOX_EXPORT uint32_t qox_crc32(uint32_t crc, const void* data, size_t len);

// MD5 over OpenSSL's EVP interface.
struct MD5_CTX_QOX {
    void* evp;      // EVP_MD_CTX
};
typedef MD5_CTX_QOX QOX_MD5_CTX;
QOX_EXPORT void MD5Init(QOX_MD5_CTX* ctx);
QOX_EXPORT void MD5Update(QOX_MD5_CTX* ctx, const void* data, size_t len);
QOX_EXPORT void MD5Final(uint8_t digest[16], QOX_MD5_CTX* ctx);
// One-shot MD5.
QOX_EXPORT void qox_md5(const void* data, size_t len, uint8_t digest[16]);
