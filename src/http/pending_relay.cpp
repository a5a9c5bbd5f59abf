// Temporary stand-ins for functions of other subsystems that the relay calls.
// Each answers "nothing to do" and is removed as soon as the real one lands.
#include "anon/socks.h"

__attribute__((weak)) int handleSocksInput(Connection*) { return SOCKS_CLOSE; }
