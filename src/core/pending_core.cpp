// Weak stand-ins for functions of other subsystems not yet on main; each
// goes as soon as the real one lands.
#include "core/pending_core.h"

__attribute__((weak)) void writeAccessLogLine(Connection*) {}
__attribute__((weak)) void detachResolve(Connection*) {}
__attribute__((weak)) void initPeerNet(PeerNet&, ServerState&) {}

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include "admin/error_log.h"
#include "core/server_state.h"

// Until the error log lands its messages go where the real one falls back to.
__attribute__((weak)) void logError(ServerState* server, const char* format, ...) {
    FILE* out = server && server->errorLog ? server->errorLog : stderr;
    fprintf(out, "%08x:", static_cast<unsigned>(time(nullptr)));
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fflush(out);
}
__attribute__((weak)) int openErrorLog(ServerState&) { return 0; }
__attribute__((weak)) void closeErrorLog(ServerState&) {}
__attribute__((weak)) int openAccessLog(ServerState&) { return 1; }
__attribute__((weak)) void closeAccessLog(ServerState&) {}
__attribute__((weak)) void initBase64() {}
// Until the configuration reader lands, the file counts as present and unchanged.
__attribute__((weak)) int checkConfig(ServerState&, int32_t) { return 1; }
__attribute__((weak)) int readConfig(ServerState&) { return 1; }
__attribute__((weak)) int readHandler(Connection*) { return 0; }
__attribute__((weak)) int writeHandler(Connection*) { return 0; }
__attribute__((weak)) int tryNextCandidate(Connection*) { return -1; }
__attribute__((weak)) int onResolved(Connection*) { return 1; }
__attribute__((weak)) void peerNetTick(PeerNet&, int32_t) {}
__attribute__((weak)) void loadPeerKeys(PeerNet&) {}
__attribute__((weak)) void freePeerNet(PeerNet&) {}
__attribute__((weak)) void cleanOnIdle(ServerState&) {}
__attribute__((weak)) void saveStatsRecord(const StatsRecord&, FILE*) {}
__attribute__((weak)) void loadStatsRecord(StatsRecord&, FILE*) {}
__attribute__((weak)) void setupTlsLocks() {}
__attribute__((weak)) void cleanupTlsLocks() {}
__attribute__((weak)) SSL_CTX* createTlsContext(ServerState&) { return nullptr; }
#include "admin/message_pages.h"
__attribute__((weak)) void sendConnectErrorPage(Connection*, const char*) {}
__attribute__((weak)) void sendErrorPage(Connection*, const char*, ...) {}
#include "base/string_table.h"
__attribute__((weak)) void tableClear(StringTable*) {}
#include <cstdlib>
#include <cstring>
#include "base/byte_buffer.h"
#include "base/must_alloc.h"
// Plain growth until the byte buffer lands.
__attribute__((weak)) void bufferAppend(ByteBuffer* b, const void* bytes, int32_t n) {
    if (b->end + n + 1 > b->capacity) {
        int32_t cap = b->end + n + 1;
        char* p = static_cast<char*>(mustAlloc(cap));
        if (b->data) memcpy(p, b->data, b->end);
        free(b->data);
        b->data = p;
        b->capacity = cap;
    }
    memcpy(b->data + b->end, bytes, n);
    b->end += n;
    b->data[b->end] = 0;
}
__attribute__((weak)) void bufferFree(ByteBuffer* b) {
    free(b->data);
    *b = ByteBuffer{};
}
