// On-disk format of a block allocator's region descriptor.
//
// A file managed by a block allocator is a row of regions laid end to end
// from the allocator's base id. Each region starts with its descriptor,
// followed by its blocks. Sizes and ids count 4096-byte units: block k of
// region r has id base + r * region size + descriptor units + k * block units,
// region size = descriptor units + block units * blocks per region.
//
// Region descriptor, descriptor-size bytes, little-endian:
//   0   u32  version, 1
//   4   u32  descriptor size in bytes
//   8   8    reserved, zero
//   16  u32  block size in bytes
//   20  u32  number of blocks in the region
//   24  u32  number of free blocks
//   28  u32  CRC-32 of the whole descriptor computed with this field zero
//   32  ...  allocation bitmap, blocks / 8 bytes: block k is bit k % 64 of
//            the little-endian u64 at 32 + 8 * (k / 64); 1 free, 0 allocated
//   rest     zero in a new region
#pragma once

#include <cstdint>

inline constexpr uint32_t REGION_VERSION = 1;
inline constexpr uint32_t REGION_VERSION_OFF = 0;
inline constexpr uint32_t REGION_DESCR_SIZE_OFF = 4;
inline constexpr uint32_t REGION_BLK_SIZE_OFF = 16;
inline constexpr uint32_t REGION_NBLKS_OFF = 20;
inline constexpr uint32_t REGION_NFREE_OFF = 24;
inline constexpr uint32_t REGION_CRC_OFF = 28;
inline constexpr uint32_t REGION_BITMAP_OFF = 32;

// Default blocks per region for a descriptor size: as many as the bitmap
// holds, rounded down to a multiple of 1024.
inline uint32_t region_default_blocks(uint32_t descr_size) { return ((descr_size - REGION_BITMAP_OFF) * 8) & ~1023u; }

// CRC-32 of a descriptor of `size` bytes with its CRC field taken as zero.
uint32_t region_crc(const uint8_t* d, uint32_t size);
