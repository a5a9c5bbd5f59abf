// Temporary stand-in for a function of request routing that the resolver
// calls; it goes once the real one lands.
#include "http/router.h"

__attribute__((weak)) int connectUpstream(Connection*) { return -1; }
