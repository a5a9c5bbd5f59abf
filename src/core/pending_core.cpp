// Weak stand-ins for functions of other subsystems not yet on main; each
// does nothing and goes as soon as the real one lands.
#include "net/resolver.h"

__attribute__((weak)) void detachResolve(Connection*) {}
__attribute__((weak)) int onResolved(Connection*) { return 1; }
