// config.php as the front end (or a careless hand) writes it: settings, the
// access block and everything the tokenizer must survive.
#include "access/config.h"
#include "fuzz/harness.h"
#include "records/server_state.h"

namespace marrowfen {

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServerState* server = fuzz::newServer();
    fuzz::writeFile("config.php", data, size);
    readConfig(*server);
    // A second read replaces every reloaded setting and rule.
    readConfig(*server);
    fuzz::releaseServer(server);
    return 0;
}

}  // namespace marrowfen
