// Stand-ins for functions of other subsystems that are not on main yet.
#include "base/date_stamp.h"
#include "base/hash.h"
#include "core/connection.h"
#include "net/resolver.h"

__attribute__((weak)) uint32_t hashBytes(uint32_t, const void*, int32_t) { return 0; }
__attribute__((weak)) int formatHttpDate(char* out, int size, const char*) {
    if (size > 0)
        out[0] = 0;
    return 0;
}
__attribute__((weak)) int compareDateStamps(const char*, const char*) { return 0; }
__attribute__((weak)) void detachResolve(Connection*) {}
__attribute__((weak)) void closeResolverPipe(Connection*) {}
