// HTTP dates in the three forms servers send (and anything else): a date
// that parses must come back unchanged through the formatter.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/date_stamp.h"
#include "fuzz/harness.h"
#include "records/server_state.h"

namespace marrowfen {

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The record is built on the first input and shared by all later ones, which is why no release
    // follows.
    static ServerState* server = fuzz::newServer();
    std::string value = fuzz::text(data, size);
    DateStamp stamp;
    // An input can parse and still leave an empty stamp; there is then no date to send round, so
    // the check is skipped.
    if (parseHttpDate(server, stamp, value.c_str()) && stamp[0]) {
        char formatted[64];
        int length = formatHttpDate(formatted, sizeof formatted, stamp);
        // The length must lie between 1 and 63, so that the text and its NUL fit in 64 bytes.
        if (length <= 0 || length >= static_cast<int>(sizeof formatted)) {
            fprintf(stderr, "stamp %s of \"%s\" does not format\n", stamp, value.c_str());
            abort();
        }
        DateStamp again;
        if (!parseHttpDate(server, again, formatted) || strcmp(stamp, again) != 0) {
            fprintf(stderr, "\"%s\" -> %s -> \"%s\" -> %s\n", value.c_str(), stamp, formatted, again);
            abort();
        }
        // A full HTTP date needs 29 characters, so this call meets a buffer that is far too small.
        char small[8];
        formatHttpDate(small, sizeof small, stamp);
    }
    compareDateStamps(stamp, value.c_str());
    weekdayFromName(server, value.c_str());
    monthFromName(server, value.c_str());
    int hour, minute, second;
    parseClockTime(value.c_str(), &hour, &minute, &second);
    return 0;
}

}  // namespace marrowfen
