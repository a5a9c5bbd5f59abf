#pragma once
#include <cstdint>

#include "base/date_stamp.h"

// The cache file of a connection's URL and the two stamps stored with it.
struct CacheEntry {
    char fileName[24];
    DateStamp lastModified;
    DateStamp expires;
    uint8_t variant;    // 1: fileName is the copy made for clients that take gzip
    uint32_t sharing;   // CE_ bits (cache/cache_sharing.h), on the server-side record
    int64_t headMark;   // bytes queued for the client before the response head began
};
