// The Basic credentials of a Proxy-Authorization header: base64, then the
// user name and password around the first colon.
#include <string>

#include "access/user_auth.h"
#include "fuzz/harness.h"
#include "records/server_state.h"

namespace marrowfen {

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    initBase64();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ServerState* server = fuzz::newServer();
    std::string value = fuzz::text(data, size);
    std::string user, password;
    if (splitCredentials(*server, value.c_str(), &user, &password)) loginAcceptable(user, password);
    // Output buffers of every small size, as callers with short fields use.
    char decoded[64];
    for (int32_t room : {1, 2, 3, 4, 5, 64}) decodeBase64(*server, decoded, room, value.c_str());
    return 0;
}

}  // namespace marrowfen
