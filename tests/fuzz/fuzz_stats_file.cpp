// "server.info" as a crash, an older build or a full disk may leave it: the
// statistics are restored from it at start and saved again.
#include "core/event_loop.h"
#include "fuzz/harness.h"
#include "records/server_state.h"

namespace marrowfen {

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServerState* server = fuzz::newServer();
    fuzz::writeFile("server.info", data, size);
    loadServerInfo(*server);
    saveServerInfo(*server);
    loadServerInfo(*server);
    fuzz::releaseServer(server);
    return 0;
}

}  // namespace marrowfen
