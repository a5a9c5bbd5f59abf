// Temporary stand-ins for functions of other subsystems that the relay calls.
// Each answers "nothing to do" and is removed as soon as the real one lands.
#include "admin/stats_record.h"
#include "anon/socks.h"
#include "base/byte_buffer.h"
#include "base/date_stamp.h"
#include "cache/cache_store.h"
#include "core/connection.h"
#include "core/startup.h"
#include "http/request_parser.h"
#include "http/router.h"

__attribute__((weak)) bool bufferIsEmpty(const ByteBuffer* b) { return b->start == b->end; }
__attribute__((weak)) int checkFinished(Connection*) { return 1; }
__attribute__((weak)) void endExchange(Connection*, int) {}
__attribute__((weak)) bool inRelayMode(const Connection* c) { return c->headerLines < 0; }
__attribute__((weak)) bool outputDrained(const Connection* c) { return c->out.start == c->out.end; }
__attribute__((weak)) void setNonBlocking(int, int) {}
__attribute__((weak)) int parseHttpDate(ServerState*, char* out, const char*) {
    out[0] = '\0';
    return 0;
}
__attribute__((weak)) void countBytes(StatsRecord&, int32_t) {}
__attribute__((weak)) int handleSocksInput(Connection*) { return SOCKS_CLOSE; }
__attribute__((weak)) int handleRequestLine(Connection*, char*) { return 0; }
__attribute__((weak)) int headComplete(Connection*) { return 1; }
__attribute__((weak)) int tryNextCandidate(Connection*) { return -1; }
__attribute__((weak)) int serveFromCache(Connection*) { return 0; }
__attribute__((weak)) int startCacheWrite(Connection*) { return 0; }
__attribute__((weak)) void writeCacheBytes(Connection*, const ByteBuffer*, int32_t, int32_t) {}
__attribute__((weak)) void writeCacheBuffer(Connection*, const ByteBuffer*) {}
