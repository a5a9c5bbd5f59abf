// Request heads and bodies as a browser sends them on the proxy port.
#include <unistd.h>

#include <cstring>

#include "fuzz/client_input.h"
#include "http1/head_checks.h"

namespace marrowfen {

namespace {

bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

// What a taken head line is known to be; a line that breaks it would reach
// the origin as something other than what the proxy read.
void checkTakenLine(const char* line, size_t n, bool first) {
    if (memchr(line, '\0', n)) __builtin_trap();
    const char* cr = static_cast<const char*>(memchr(line, '\r', n));
    if (cr && cr != line + n - 1) __builtin_trap();
    if (first) {
        size_t spaces = 0;
        for (size_t i = 0; i < n; i++) spaces += line[i] == ' ';
        if (spaces >= 2 && (spaces != 2 || isBlank(line[0]))) __builtin_trap();
        return;
    }
    const char* colon = static_cast<const char*>(memchr(line, ':', n));
    if (!colon || colon == line || isBlank(line[0]) || isBlank(colon[-1])) __builtin_trap();
}

// The checks of each line on their own, beside the whole exchange.
void checkLines(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    bool first = true;
    int64_t length = -1;
    bool chunked = false;
    while (p < end) {
        const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!lf) break;
        size_t n = static_cast<size_t>(lf - p);
        if (n == 0 || (n == 1 && p[0] == '\r')) break;
        const char* why = first ? requestLineFault(p, n) : fieldLineFault(p, n);
        if (!why) {
            checkTakenLine(p, n, first);
            if (!first) {
                std::string line(p, n);
                bool framing = false;
                if (!takeFramingLine(line.c_str(), &length, &chunked, &framing) && length < kLengthTooLarge)
                    __builtin_trap();
            }
        }
        first = false;
        p = lf + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkLines(data, size);
    fuzz::runClientInput(data, size, false);
    return 0;
}

}  // namespace marrowfen
