// SOCKS 4, 4a and 5 messages and the relay prefix between members. The
// first byte chooses whether the peer network is on (bit 0: its keys are
// then 11223344, 55667788 and 0badcafe), whether a rule asks for a login
// (bit 1: the user name and password of SOCKS 5) and whether binding is on
// (bit 2, with requests for 10.9.9.9:7 allowed); the rest is what the
// client sends.
#include <unistd.h>

#include <ctime>
#include <string>

#include "access/user_auth.h"
#include "base/string_table.h"
#include "fuzz/client_input.h"

namespace marrowfen {

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 4) {
        fuzz::runClientInput(data + 1, size - 1, data[0] & 1, fuzz::kBindConfig, nullptr, true);
        return 0;
    }
    if (data[0] & 2) {
        fuzz::runClientInput(data + 1, size - 1, data[0] & 1, fuzz::kLoginConfig, [](ServerState& server) {
            std::string key = encodeBase64("fuzz:fuzz") + "/bin/false %s %s";
            TableEntry* entry = tableInsert(&server.authCache, key.c_str(), "fuzz");
            if (entry) entry->stamp = static_cast<int32_t>(time(nullptr));
        });
        return 0;
    }
    fuzz::runClientInput(data + 1, size - 1, data[0] & 1);
    return 0;
}

}  // namespace marrowfen
