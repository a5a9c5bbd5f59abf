// Temporary stand-ins for functions of other subsystems that the URL client
// and the resolver call. Each does nothing and goes once the real one lands.
#include "base/byte_buffer.h"

__attribute__((weak)) void bufferReserve(ByteBuffer*, int32_t) {}
__attribute__((weak)) void bufferAppend(ByteBuffer*, const void*, int32_t) {}
__attribute__((weak)) void bufferFree(ByteBuffer*) {}
