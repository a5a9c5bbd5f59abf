// Temporary stand-ins for functions of other subsystems that the URL client
// and the resolver call. Each does nothing and goes once the real one lands.
#include "admin/error_log.h"
#include "base/byte_buffer.h"

__attribute__((weak)) void logError(ServerState*, const char*, ...) {}
__attribute__((weak)) void bufferReserve(ByteBuffer*, int32_t) {}
__attribute__((weak)) void bufferAppend(ByteBuffer*, const void*, int32_t) {}
__attribute__((weak)) void bufferFree(ByteBuffer*) {}
