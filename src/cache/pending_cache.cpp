// Stand-ins for functions of other subsystems that are not on main yet.
#include "core/connection.h"
#include "net/resolver.h"

__attribute__((weak)) void detachResolve(Connection*) {}
__attribute__((weak)) void closeResolverPipe(Connection*) {}
