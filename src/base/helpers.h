#pragma once
// Small helpers that every layer uses.
#include <cstddef>
#include <cstdint>

namespace marrowfen {

// Copies at most size - 1 bytes of source and always ends dest with a NUL.
char* copyBounded(char* dest, const char* source, size_t size);
// The text of the current errno.
const char* errnoText();
// The time in whole seconds, as the 32-bit stamps of the records hold it.
int32_t nowSeconds();
// Sets or clears O_NONBLOCK on the descriptor.
void setNonBlocking(int fd, int on);
// Past the spaces and tabs at p.
inline const char* skipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

}  // namespace marrowfen
