#include "base/hash.h"

namespace marrowfen {

namespace {

constexpr uint32_t kModulus = 65521;
// The most bytes that can be summed before s2 could wrap; the reduction only
// happens at these block ends, which cache file names on disk depend on.
constexpr int32_t kBlock = 5552;

}  // namespace

uint32_t hashBytes(uint32_t seed, const void* bytes, int32_t length) {
    if (!bytes) return 1;
    const signed char* p = static_cast<const signed char*>(bytes);
    uint32_t s1 = seed & 0xffff;
    uint32_t s2 = seed >> 16;
    while (length > 0) {
        int32_t block = length < kBlock ? length : kBlock;
        for (int32_t i = 0; i < block; i++) {
            s1 += static_cast<uint32_t>(static_cast<int32_t>(p[i]));
            s2 += s1;
        }
        s1 %= kModulus;
        s2 %= kModulus;
        p += block;
        length -= block;
    }
    return (s2 << 16) + s1;
}

}  // namespace marrowfen
