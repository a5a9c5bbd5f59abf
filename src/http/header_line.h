#pragma once
// Scanners shared by the request and response head parsers.
#include <strings.h>

#include <cstring>

// The text behind a header name (colon included) when the line starts with
// it in any case, or null.
inline const char* headerValue(const char* line, const char* name) {
    size_t n = strlen(name);
    return strncasecmp(line, name, n) == 0 ? line + n : nullptr;
}

// Past the spaces and tabs at p.
inline const char* skipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}
