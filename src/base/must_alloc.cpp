/*
 * Wrappers over the C allocator that route every failure to outOfMemory, so callers need no null
 * checks.
 */
#include "base/must_alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace marrowfen {

void outOfMemory() {
    // The error log may itself need memory; go straight to standard error.
    fprintf(stderr, "%08x:Out of memory\n", static_cast<unsigned>(time(nullptr)));
    exit(1);
}

void* mustAlloc(size_t size) {
    // malloc(0) may return null, which would pass for exhaustion.
    void* p = malloc(size ? size : 1);
    if (!p) outOfMemory();
    return p;
}

void* mustRealloc(void* old, size_t size) {
    void* p = realloc(old, size ? size : 1);
    if (!p) outOfMemory();
    return p;
}

char* mustStrdup(const char* text) {
    size_t n = strlen(text);
    char* p = static_cast<char*>(mustAlloc(n + 1));
    memcpy(p, text, n + 1);
    return p;
}

void replaceText(char** field, const char* text) {
    // A null field is fine, but text must not point into the old value, which is gone before the
    // copy.
    free(*field);
    *field = mustStrdup(text);
}

}  // namespace marrowfen
