// The agent's cache files (hosts.cache and services.cache) as whole images,
// read and replaced through the file backend (qox/fs.h).
//
// Image, little-endian:
//   0   u64 length: total bytes of the records
//   8   u64 number of records
//   16  u64 SN: configuration epoch of the list
//   24  the records back to back (their layouts are the caches' own, see
//       cfg_cache.cc)
//
// A save writes the image to a new temporary file "<path>.XXXXXX" (created
// exclusively, mode 0600), fsyncs it, renames it over the cache file and
// fsyncs the directory: after a crash or a power cut at any point the path
// holds the old image or the new one, whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr uint32_t kCacheHeader = 24;

struct cache_header {
    uint64_t length = 0;
    uint64_t count = 0;
    uint64_t sn = 0;
};

// Put the header into the first 24 bytes of `image` (which must hold them).
void cache_header_put(const cache_header& h, uint8_t* image);
cache_header cache_header_get(const uint8_t* image);

// Replace `path` by `image` durably. 0 or a negative errno (the temporary
// file is removed on failure); failures are traced with the step.
int cache_file_save(const std::string& path, std::span<const uint8_t> image);

// The whole file into `image`. 0, -ENOENT when there is none, or another
// negative errno.
int cache_file_read(const std::string& path, std::vector<uint8_t>* image);
