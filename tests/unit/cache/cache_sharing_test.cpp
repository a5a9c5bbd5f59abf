/*
 * Feeds single response header lines to noteCacheResponseLine and checks the two marks they can
 * leave: CE_SHARED in cacheWrite.sharing and CF_NO_WRITE in the connection's flags. Each row gets
 * a new connection, so no mark carries over from the row before.
 */
#include "cache/cache_sharing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/exchange.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {
namespace {

// The response lines a shared cache reads as they pass, one at a time after
// a status line, and what each leaves in the record.
TEST(CacheResponseLines, SharingAndRefusalAsTheLinesSay) {
    // Directives match as whole words in any case, ended by a comma, semicolon, blank or carriage
    // return: public;x=1 counts, publicity does not.
    struct Case {
        const char* line;
        bool shared;
        bool noWrite;
    } cases[] = {
        {"Cache-Control: public", true, false},
        {"cache-control: PUBLIC", true, false},
        {"Cache-Control: max-age=60, must-revalidate", true, false},
        {"Cache-Control: s-maxage=600", true, false},
        {"Cache-Control: public;x=1", true, false},
        {"Cache-Control:  public \r", true, false},
        {"Cache-Control: no-store,\tMust-Revalidate\r", true, false},
        {"Cache-Control: publicity", false, false},
        {"Cache-Control: private, max-age=5", false, false},
        {"Cache-Control: ,,", false, false},
        {"X-Cache-Control: public", false, false},
        {"Set-Cookie: a=b", false, true},
        {"set-cookie2: a=b", false, true},
        {"Vary: Cookie", false, true},
        {"Server: public", false, false},
    };
    ServerState server{};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.line);
        UpstreamConnection* s = newUpstreamConnection(server, nullptr);
        // The status line comes first, as in a real response; the last argument tells it from a
        // header line.
        noteCacheResponseLine(s, "HTTP/1.1 200 OK", true);
        noteCacheResponseLine(s, t.line, false);
        EXPECT_EQ(t.shared, (s->cacheWrite.sharing & CE_SHARED) != 0);
        EXPECT_EQ(t.noWrite, (s->flags & CF_NO_WRITE) != 0);
        destroyConnection(s);
    }
}

}  // namespace
}  // namespace marrowfen
