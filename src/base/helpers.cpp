/*
 * Bounded string copying, errno text, non-blocking mode and the clock in seconds, for use by other
 * code.
 */
#include "base/helpers.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/clock.h"

namespace marrowfen {

// A size of 0 leaves dest untouched, since not even the NUL would fit.
char* copyBounded(char* dest, const char* source, size_t size) {
    if (size == 0) return dest;
    size_t i = 0;
    for (; i + 1 < size && source[i]; i++) dest[i] = source[i];
    dest[i] = 0;
    return dest;
}

const char* errnoText() { return strerror(errno); }

void setNonBlocking(int fd, int on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return;
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

int32_t nowSeconds() { return Clock::seconds(); }

}  // namespace marrowfen
