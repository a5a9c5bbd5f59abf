// Request heads and bodies as a browser sends them on the proxy port,
// through the server's own handlers: routing, the rules and the relay run on
// what the parsers took (fuzz_request drives the head parser alone and holds
// every line it takes to its form).
#include <unistd.h>

#include "fuzz/client_input.h"

namespace marrowfen {

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::runClientInput(data, size, false);
    return 0;
}

}  // namespace marrowfen
