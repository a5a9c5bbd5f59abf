// The unexpired-copy step of routing, against a cache file planted in a
// temporary working directory.
#include <gtest/gtest.h>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "base/date_stamp.h"
#include "cache/cache_store.h"
#include "http/exchange.h"
#include "http/router.h"
#include "router_fixture.h"

namespace marrowfen {

namespace {

class UnexpiredCopyTest : public InTempDirTest {
protected:
    // Stores a 200 response for url whose copy expires `expiresIn` seconds
    // from now; a damaged copy announces more body than it holds.
    void plant(const std::string& url, long expiresIn, bool damaged = false) {
        Connection* c = newClient();
        c->url = strdup(url.c_str());
        FILE* f = findCacheFile(c);
        if (f != nullptr) fclose(f);
        std::string name = c->cacheEntry.fileName;
        destroyConnection(c);
        ASSERT_FALSE(name.empty());
        makeCacheDirs(*server, name.c_str());
        DateStamp expires;
        makeDateStamp(modified, time(nullptr) - 3600);
        makeDateStamp(expires, time(nullptr) + expiresIn);
        std::ofstream(name) << url << "\n"
                            << modified << "," << expires << "\n"
                            << "HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                            << (damaged ? "Content-Length: 9" : "Content-Length: 6") << "\r\n\r\ncached";
        planted = name;
    }

    std::string planted;  // the file of the last plant
    DateStamp modified;   // its Last-Modified stamp
};

TEST_F(UnexpiredCopyTest, FreshCopyIsServedWithoutAskingTheOrigin) {
    const std::string url = "http://127.0.0.2:9/page";
    struct {
        const char* name;
        const char* method;
        const char* header;
        long expiresIn;
        bool served;
    } cases[] = {
        {"fresh", "GET", "Accept: */*\r", 3600, true},
        {"expired", "GET", "Accept: */*\r", -10, false},
        {"client refreshes", "GET", "Cache-Control: max-age=0\r", 3600, false},
        {"client wants no cache", "GET", "Cache-Control: no-cache\r", 3600, false},
        {"not a GET", "POST", "Content-Length: 0\r", 3600, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        plant(url, k.expiresIn);
        std::string line = std::string(k.method) + " " + url + " HTTP/1.1\r";
        Connection* c = newClient();
        ASSERT_EQ(feed(c, {line.c_str(), k.header}), 1);
        UpstreamConnection* s = upstreamOf(c->partner);
        if (k.served) {
            EXPECT_EQ(routeRequest(c), 0);
            EXPECT_TRUE(isUnset(s->connectedAddr));
        } else {
            // Port 9 on 127.0.0.2 has no listener; only the attempt matters.
            EXPECT_EQ(routeRequest(c), 1);
            EXPECT_FALSE(isUnset(s->connectedAddr));
        }
        // Its upstream goes with the loop's next pass, and logs the exchange.
        destroyConnection(c);
        unit_support::runClosePass(*server);
        std::vector<std::string> lines = loggedExchanges();
        ASSERT_FALSE(lines.empty());
        std::string word = unit_support::logField(lines.back(), 2);
        EXPECT_EQ(k.served, word == "unexpired") << lines.back();
        EXPECT_NE("read", word) << lines.back();
    }
}

// The look-up made for the unexpired copy also decides the conditional
// request: it must carry the stored date and name the file a 304 serves.
TEST_F(UnexpiredCopyTest, StaleCopyIsRevalidatedWithItsStoredDate) {
    const std::string url = "http://127.0.0.2:9/page";
    struct {
        const char* name;
        bool stored;
        bool damaged;
        const char* header;
        bool revalidated;
    } cases[] = {
        {"stale copy", true, false, "Accept: */*\r", true},
        // No look-up for the unexpired copy: the revalidation makes its own.
        {"client wants no cache", true, false, "Cache-Control: no-cache\r", true},
        {"client refreshes", true, false, "Cache-Control: max-age=0\r", true},
        {"nothing stored", false, false, "Accept: */*\r", false},
        {"damaged copy", true, true, "Accept: */*\r", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::filesystem::remove_all("data");
        if (k.stored) plant(url, -10, k.damaged);
        std::string line = "GET " + url + " HTTP/1.1\r";
        Connection* c = newClient();
        ASSERT_EQ(feed(c, {line.c_str(), k.header}), 1);
        Connection* s = c->partner;
        // Left over from an earlier exchange of both records.
        snprintf(s->cacheEntry.lastModified, sizeof s->cacheEntry.lastModified, "019800101000000");
        snprintf(c->cacheEntry.lastModified, sizeof c->cacheEntry.lastModified, "019800101000000");
        EXPECT_EQ(routeRequest(c), 1);
        std::string sent = unread(s->out);
        EXPECT_EQ(sent.find("If-Modified-Since: ") != std::string::npos, k.revalidated) << sent;
        EXPECT_EQ((s->flags & CF_REVALIDATING) != 0, k.revalidated);
        if (k.revalidated) {
            char date[64] = {};
            formatHttpDate(date, sizeof date, modified);
            EXPECT_NE(sent.find(std::string("If-Modified-Since: ") + date + "\r\n"), std::string::npos) << sent;
            EXPECT_EQ(s->cacheEntry.fileName, planted);
            EXPECT_STREQ(s->cacheEntry.lastModified, modified);
        }
        destroyConnection(c);
    }
}

}  // namespace

}  // namespace marrowfen
