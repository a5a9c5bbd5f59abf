#pragma once
#include <cstdint>

// Checksum for table buckets and cache file names.
uint32_t hashBytes(uint32_t seed, const void* bytes, int32_t length);
