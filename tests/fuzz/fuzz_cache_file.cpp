// A cache file as a crash, a full disk or another process may leave it: the
// URL line, the stamp line and the stored response, looked up, checked and
// served to a client through the response parser. The first byte chooses
// whether the input follows the URL line or is the whole file, and whether
// the copy is served as unexpired or for a revalidation.
#include <unistd.h>
#include <string>

#include "base/must_alloc.h"
#include "cache/cache_store.h"
#include "fuzz/harness.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    static const char kUrl[] = "http://example.test/cached.html";
    ServerState* server = fuzz::newServer();
    int browser;
    Connection* client = fuzz::newClient(*server, &browser);
    Connection* upstream = newConnection(*server, client);
    client->method = "GET";
    upstream->method = "GET";
    client->url = mustStrdup(kUrl);
    upstream->url = mustStrdup(kUrl);
    client->headRead = true;

    if (FILE* old = findCacheFile(upstream)) fclose(old);
    std::string name = upstream->cacheEntry.fileName;
    if (!name.empty()) {
        makeCacheDirs(*server, name.c_str());
        std::string file = (mode & 1) ? std::string(kUrl) + "\n" : std::string();
        file += fuzz::text(data + 1, size - 1);
        fuzz::writeFile(name.c_str(), reinterpret_cast<const uint8_t*>(file.data()), file.size());
        if (FILE* entry = openCacheEntry(upstream)) fclose(entry);
        findCacheEntry(upstream);
        bool serving = (mode & 2) ? serveFromCache(upstream) : serveUnexpiredEntry(upstream, "419700101000000");
        if (serving) fuzz::pump(*server, &browser, 1);
        unlink(name.c_str());
    }
    fuzz::releaseServer(server);
    close(browser);
    return 0;
}

}  // namespace marrowfen
