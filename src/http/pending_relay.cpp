// Temporary stand-ins for functions of other subsystems that the relay calls.
// Each answers "nothing to do" and is removed as soon as the real one lands.
#include "base/byte_buffer.h"
#include "cache/cache_store.h"
#include "core/connection.h"
#include "http/request_parser.h"
#include "http/response_head.h"
#include "http/router.h"

__attribute__((weak)) int handleRequestLine(Connection*, char*) { return 0; }
// Routing decides nothing yet; a response head still ends as its own code says.
__attribute__((weak)) int headComplete(Connection* c) {
    return (c->flags & CF_SERVER_SIDE) ? finishResponseHead(c) : 1;
}
__attribute__((weak)) int tryNextCandidate(Connection*) { return -1; }
__attribute__((weak)) int serveFromCache(Connection*) { return 0; }
__attribute__((weak)) int startCacheWrite(Connection*) { return 0; }
__attribute__((weak)) void writeCacheBytes(Connection*, const ByteBuffer*, int32_t, int32_t) {}
__attribute__((weak)) void writeCacheBuffer(Connection*, const ByteBuffer*) {}
