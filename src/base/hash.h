#pragma once
#include <cstdint>

namespace marrowfen {

// Checksum for table buckets and cache file names: Adler-32 in structure,
// but every byte is taken as signed and callers seed it with 0. Its result
// for every input is part of the cache's on-disk names. Null bytes give 1;
// a length of 0 or less sums nothing.
uint32_t hashBytes(uint32_t seed, const void* bytes, int32_t length);

}  // namespace marrowfen
