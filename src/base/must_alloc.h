#pragma once
#include <cstddef>

namespace marrowfen {

// Allocations that never return null: out of memory writes "Out of memory\n"
// with the error log's time prefix to standard error and ends the process
// with status 1.
[[noreturn]] void outOfMemory();
void* mustAlloc(size_t size);
void* mustRealloc(void* old, size_t size);
// An owned malloc'ed copy of text (never null).
char* mustStrdup(const char* text);
// Frees the owned text in *field and puts an owned copy of text there.
void replaceText(char** field, const char* text);

}  // namespace marrowfen
