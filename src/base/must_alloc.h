#pragma once
#include <cstddef>

// Allocation that never returns null: out of memory ends the process.
void* mustAlloc(size_t size);
// An owned malloc'ed copy of text (never null).
char* mustStrdup(const char* text);
