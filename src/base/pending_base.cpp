// Temporary stand-ins until the error log lands on main.
#include "admin/error_log.h"

__attribute__((weak)) void logError(ServerState*, const char*, ...) {}
