// SOCKS 4, 4a and 5 messages and the relay prefix between members. The
// first byte chooses whether the peer network is on (its keys are then
// 11223344, 55667788 and 0badcafe); the rest is what the client sends.
#include <unistd.h>

#include "fuzz/client_input.h"

namespace marrowfen {

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzz::runClientInput(data + 1, size - 1, data[0] & 1);
    return 0;
}

}  // namespace marrowfen
