#pragma once
#include "base/date_stamp.h"

// The cache file of a connection's URL and the two stamps stored with it.
struct CacheEntry {
    char fileName[24];
    DateStamp lastModified;
    DateStamp expires;
};
