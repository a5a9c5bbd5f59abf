/*
 * Tests the cache file store from lookup through serving to writing, against real files in a
 * temporary directory. A lookup turns the URL into a slot file and leaves its name and stamps in
 * cacheEntry; serving and revalidation work from that record. A write goes startCacheWrite, then
 * writeCacheBuffer or writeCacheBytes for each block, then finishCacheWrite or abandonCacheWrite;
 * the blocks gather in a separate temporary file, which takes the slot's name only when the body's
 * framing is complete. CacheStoreTest holds the helpers for names and planted entries, and
 * CacheWriteTest adds a connection ready to be stored.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>

#include "cache/cache_store.h"
#include "cache_dir_fixture.h"
#include "net/resolver_job.h"
#include "unit/support/framed_body.h"

namespace marrowfen {

using ::testing::HasSubstr;

namespace {

const char* const kUrl = "http://origin.test/page";
// Last-Modified and Expires, separated by a comma. Each stamp is a weekday digit followed by year,
// month, day, hour, minute and second: 0 1994 11 06 08 49 37 is Sun, 06 Nov 1994 08:49:37.
const char* const kStamps = "019941106084937,020301231000000";
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
// Ends in a carriage return alone, as a line looks once its line feed has been cut off; the code
// under test puts the line feed back when forwarding.
const std::string kClientLine = "If-Modified-Since: Tue, 01 Jan 1980 00:00:00 GMT\r";

std::string storedFile(const std::string& url, const std::string& stamps, const std::string& response) {
    return url + "\n" + stamps + "\n" + response;
}

// Reads from the descriptor's present position to the end and leaves it open, so a result equal to
// a whole response also shows that the position was right.
std::string readAll(int fd) {
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
    return text;
}

// A buffer over caller-owned bytes, for the writers that only read it.
ByteBuffer viewOf(std::string& bytes, int32_t start) {
    // The string must outlive the view and keep its size, and the view must not reach bufferFree,
    // which would release memory the string owns.
    return ByteBuffer{bytes.data(), int32_t(bytes.size()), int32_t(bytes.size()) + 1, start};
}

class CacheStoreTest : public CacheDirTest {
protected:
    // The file name of url's slot, with the slot digit swapped for slot.
    // Learnt from the first lookup, before any file of url exists.
    std::string slotFile(const char* url, int slot) {
        // The name is learnt once per URL and kept, because a lookup made later could answer with
        // another slot than 0 once files exist. The lookup fills in fileName even when it finds
        // nothing.
        std::string& name = names_[url];
        if (name.empty()) {
            Connection* probe = connection(url);
            FILE* f = findCacheFile(probe);
            if (f) fclose(f);
            name = probe->cacheEntry.fileName;
            EXPECT_EQ(name.size(), 17u);
        }
        std::string file = name;
        file.back() = "0123456789abcdef"[slot];
        return file;
    }

    std::map<std::string, std::string> names_;

    // Routing's lookup before a cache file is served.
    static bool fillEntry(Connection* c) {
        // Only the cacheEntry that the lookup fills is wanted here; serveFromCache opens the file
        // anew by its name.
        FILE* f = openCacheEntry(c);
        if (f) fclose(f);
        return f != nullptr;
    }

    void plantEntry(const char* url, int slot, const std::string& stamps = kStamps,
                    const std::string& response = kResponse) {
        plant(slotFile(url, slot), storedFile(url, stamps, response));
    }
};

TEST_F(CacheStoreTest, NamesTheFileFromTheUrlChecksum) {
    Connection* c = connection("http://a/b");
    // No such file exists, so the result is null, yet the name of the slot to use is filled in.
    EXPECT_EQ(findCacheFile(c), nullptr);
    EXPECT_STREQ(c->cacheEntry.fileName, "data/13/ba/03/4a0");

    // A record without a URL of its own goes by its partner's.
    Connection* bare = connection();
    bare->partner = c;
    EXPECT_EQ(findCacheFile(bare), nullptr);
    EXPECT_STREQ(bare->cacheEntry.fileName, "data/13/ba/03/4a0");
}

struct SlotCase {
    const char* name;
    std::map<int, std::string> planted;  // slot -> URL on line 1
    int slot;
    bool found;
};

TEST_F(CacheStoreTest, TakesTheSlotHoldingTheUrlElseTheFirstFreeOne) {
    const std::string other = "http://other.test/";
    const SlotCase cases[] = {
        {"empty", {}, 0, false},
        {"own url in slot 0", {{0, kUrl}}, 0, true},
        {"other url in slot 0", {{0, other}}, 1, false},
        {"free slot before an occupied one", {{1, other}}, 0, false},
        {"own url behind a free slot", {{0, other}, {2, kUrl}}, 2, true},
        {"url that only starts the same", {{0, std::string(kUrl) + "/more"}}, 1, false},
    };
    for (const SlotCase& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all("data");
        for (const auto& [slot, url] : row.planted) plant(slotFile(kUrl, slot), storedFile(url, kStamps, kResponse));
        Connection* c = connection(kUrl);
        FILE* f = findCacheFile(c);
        EXPECT_EQ(c->cacheEntry.fileName, slotFile(kUrl, row.slot));
        ASSERT_EQ(f != nullptr, row.found);
        if (f) {
            // Positioned behind line 1.
            char line[64];
            ASSERT_NE(fgets(line, sizeof line, f), nullptr);
            EXPECT_STREQ(line, (std::string(kStamps) + "\n").c_str());
            fclose(f);
        }
    }
}

TEST_F(CacheStoreTest, SeventeenthUrlOfAChecksumIsNeverStored) {
    // One hex digit numbers the slots, so sixteen foreign URLs leave no room under this checksum.
    for (int slot = 0; slot < 16; slot++)
        plant(slotFile(kUrl, slot), storedFile("http://other.test/" + std::to_string(slot), kStamps, kResponse));
    // The message names the file without its slot digit, since no slot was found.
    std::string base = slotFile(kUrl, 0);
    base.pop_back();
    std::string line =
        "whoops, too many collisions, cannot get cache filename: " + std::string(kUrl) + " -> " + base + "\n";

    auto [client, upstream] = exchange(kUrl);
    // This message goes to stderr and not to the server's error log, which is still empty at the
    // end of the test.
    testing::internal::CaptureStderr();
    EXPECT_EQ(findCacheFile(client), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);

    // With a Last-Modified stamp the response would otherwise qualify for storing, so the refusal
    // comes from the full slots.
    snprintf(upstream->lastModified, sizeof upstream->lastModified, "019941106084937");
    testing::internal::CaptureStderr();
    EXPECT_EQ(startCacheWrite(upstream), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    EXPECT_FALSE(upstream->flags & CF_CACHE_WRITE);
    EXPECT_EQ(errorLog(), "");
}

TEST_F(CacheStoreTest, OpensAnEntryAtItsStoredResponse) {
    // Rows cover both ways of delimiting a body, lines ended by CRLF or a bare LF, a trailer after
    // the last chunk and an empty chunked body. An empty Expires is valid as long as the comma is
    // there.
    struct {
        const char* stamps;
        const char* lastModified;
        const char* expires;
        std::string response;
    } cases[] = {
        {kStamps, "019941106084937", "020301231000000", kResponse},
        {"019941106084937,", "019941106084937", "", kResponse},
        {kStamps, "019941106084937", "020301231000000",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {kStamps, "019941106084937", "020301231000000",
         "HTTP/1.1 200 OK\ntransfer-encoding: chunked\n\n5\nhello\n0\n\n"},
        {kStamps, "019941106084937", "020301231000000",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nChecksum: 1\r\n\r\n"},
        {kStamps, "019941106084937", "020301231000000",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        // A head that goes on beyond the bytes read is read further.
        {kStamps, "019941106084937", "020301231000000",
         "HTTP/1.1 200 OK\r\nX-Long: " + std::string(9000, 'c') + "\r\nContent-Length: 5\r\n\r\nhello"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.response);
        plantEntry(kUrl, 0, row.stamps, row.response);
        Connection* c = connection(kUrl);
        FILE* f = openCacheEntry(c);
        ASSERT_NE(f, nullptr) << errorLog();
        EXPECT_STREQ(c->cacheEntry.lastModified, row.lastModified);
        EXPECT_STREQ(c->cacheEntry.expires, row.expires);
        // openCacheEntry has to read the response to check it, so this also shows that it goes
        // back to the status line before handing over the stream.
        std::string rest;
        int ch;
        while ((ch = fgetc(f)) != EOF) rest.push_back(char(ch));
        EXPECT_EQ(rest, row.response);
        fclose(f);
    }
    EXPECT_EQ(errorLog(), "");
}

struct DamagedCase {
    const char* name;
    std::string afterUrl;  // everything behind line 1
    std::string logged;    // start of the message behind the time prefix
};

TEST_F(CacheStoreTest, DamagedFileIsLoggedAndNeitherOpenedNorServed) {
    const std::string file = slotFile(kUrl, 0);
    const std::string badCache = "bad cache header: " + file + ", head:";
    const std::string badHeader = "bad header: " + std::string(kUrl) + "(file:" + file + ")\n";
    const DamagedCase cases[] = {
        {"no line 2", "", badCache + "\n"},
        {"no comma", "019941106084937\n" + kResponse, badCache + "019941106084937\n"},
        {"line 2 cut short", "0199411060", badCache + "0199411060\n"},
        {"garbage stamp", "9abc,\n" + kResponse, badCache + "9abc,\n"},
        {"month 13", "019941306084937,\n" + kResponse, badCache + "019941306084937,\n"},
        {"garbage expires", "019941106084937,soon\n" + kResponse, badCache + "019941106084937,soon\n"},
        {"head cut short", std::string(kStamps) + "\nHTTP/1.1 200 OK\r\nContent-Len", badHeader},
        {"no status line", std::string(kStamps) + "\n\r\nhello", badHeader},
        {"body shorter than announced", std::string(kStamps) + "\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel",
         badHeader},
        {"body longer than announced",
         std::string(kStamps) + "\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello world", badHeader},
        {"length beyond any file",
         std::string(kStamps) + "\nHTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nhello", badHeader},
        // 2^64 + 5: wrapped round, it would match the five bytes.
        {"length that wraps to the body's size",
         std::string(kStamps) + "\nHTTP/1.1 200 OK\r\nContent-Length: 18446744073709551621\r\n\r\nhello", badHeader},
        {"no length at all", std::string(kStamps) + "\nHTTP/1.1 200 OK\r\n\r\nhello", badHeader},
        {"chunks without the last one",
         std::string(kStamps) + "\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", badHeader},
        {"chunked with no body", std::string(kStamps) + "\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
         badHeader},
        {"last chunk without the empty line after it",
         std::string(kStamps) + "\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
         badHeader},
    };
    for (const DamagedCase& row : cases) {
        SCOPED_TRACE(row.name);
        // The log is emptied for each row, so the text compared below belongs to this row alone.
        // The stream is rewound too, or the next message would land at the old offset behind a
        // gap.
        rewind(server->errorLog);
        ASSERT_EQ(ftruncate(fileno(server->errorLog), 0), 0);
        plant(file, std::string(kUrl) + "\n" + row.afterUrl);

        Connection* c = connection(kUrl);
        EXPECT_EQ(openCacheEntry(c), nullptr);
        EXPECT_STREQ(c->cacheEntry.lastModified, "");
        std::string log = errorLog();
        // substr throws if the log is shorter than the nine characters of the time prefix.
        ASSERT_GT(log.size(), 9u);
        EXPECT_EQ(log.substr(9, row.logged.size()), row.logged) << log;

        // Served neither after a 304 nor as an unexpired copy.
        auto [client, upstream] = exchange(kUrl);
        // The name alone is given, without a lookup that passed, so serveFromCache has to find the
        // damage itself.
        snprintf(upstream->cacheEntry.fileName, sizeof upstream->cacheEntry.fileName, "%s", file.c_str());
        // The number serves only as a mark: a refused serve must leave it as it is. It is set back
        // to -1 below, as the fixture closes any descriptor from 0 up.
        upstream->fd = 1000;
        EXPECT_EQ(serveFromCache(upstream), 0);
        EXPECT_EQ(upstream->fd, 1000);
        EXPECT_FALSE(upstream->storedFile);
        EXPECT_FALSE(servesAFile(upstream));
        upstream->fd = -1;
    }
}

TEST_F(CacheStoreTest, CopyStillBeingWrittenCountsAsAbsentWithoutComplaint) {
    // The head is stored, the body is still arriving.
    Connection* writer = connection(kUrl);
    writer->flags = CF_SERVER_SIDE;
    writer->method = "GET";
    snprintf(writer->lastModified, sizeof writer->lastModified, "019941106084937");
    ASSERT_EQ(startCacheWrite(writer), 1);
    // Two of the five announced bytes have come. They are in the writer's temporary file, so the
    // reader finds slot 0 free.
    std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe";
    ByteBuffer b = viewOf(part, 0);
    writeCacheBuffer(writer, &b);

    Connection* reader = connection(kUrl);
    EXPECT_EQ(openCacheEntry(reader), nullptr);
    EXPECT_EQ(reader->cacheEntry.fileName, slotFile(kUrl, 0));
    EXPECT_EQ(errorLog(), "");
    // Ends the write, so its descriptor and temporary file do not outlive the test.
    abandonCacheWrite(writer);
}

// One request, tried on two routes to the same outcome: addRevalidationHeader at once, or hold and
// then settle. clientFlags replaces the client's flags, serverFlags is added to the upstream's,
// and clientLine tells whether the client sent a header line at all.
struct RevalidationCase {
    const char* name;
    bool stored;
    const char* clientDate;  // the client's If-Modified-Since stamp
    const char* method;
    uint32_t clientFlags;
    uint32_t serverFlags;
    bool clientLine;
    std::string forwarded;
    bool revalidating;
};

TEST_F(CacheStoreTest, RevalidationHeaderReplacesOrForwardsTheClientsOwn) {
    const std::string own = "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    const std::string passed = kClientLine + "\n";
    // The own line is sent when the stored copy is older than the client's date or the client gave
    // none; a 304 then refers to the stored file. Otherwise the client's line passes through. The
    // weekday digit is left out of the comparison: 219800101000000 is greater than 019941106084937
    // as text but means an earlier date.
    const RevalidationCase cases[] = {
        {"stored, no client date", true, "", "GET", 0, 0, false, own, true},
        {"stored, client date later", true, "019941107000000", "GET", 0, 0, true, own, true},
        {"stored, client date equal", true, "019941106084937", "GET", 0, 0, true, passed, false},
        {"stored, client date earlier", true, "219800101000000", "GET", 0, 0, true, passed, false},
        {"equal but another weekday digit", true, "519941106084937", "GET", 0, 0, true, passed, false},
        {"nothing stored", false, "219800101000000", "GET", 0, 0, true, passed, false},
        {"nothing stored, no line", false, "", "GET", 0, 0, false, "", false},
        {"not to be read", true, "", "GET", CF_NO_READ, 0, true, passed, false},
        // The server side's mark skips the unexpired copy, not revalidation.
        {"client sent no-cache", true, "", "GET", 0, CF_NO_READ, true, own, true},
        {"not a GET", true, "", "POST", 0, 0, true, passed, false},
    };
    auto prepare = [&](const RevalidationCase& row) {
        std::filesystem::remove_all("data");
        if (row.stored) plantEntry(kUrl, 0);
        auto records = exchange(kUrl);
        auto [client, upstream] = records;
        client->flags = row.clientFlags;
        client->method = row.method;
        // Added, not assigned: exchange() has already set CF_SERVER_SIDE here.
        upstream->flags |= row.serverFlags;
        snprintf(client->ifModifiedSince, sizeof client->ifModifiedSince, "%s", row.clientDate);
        // Left over from an earlier exchange of the server-side record.
        snprintf(upstream->cacheEntry.fileName, sizeof upstream->cacheEntry.fileName, "data/00/00/00/000");
        return records;
    };
    for (const RevalidationCase& row : cases) {
        SCOPED_TRACE(row.name);
        auto [client, upstream] = prepare(row);

        EXPECT_EQ(addRevalidationHeader(client, row.clientLine ? kClientLine.c_str() : nullptr), 1);
        EXPECT_EQ(unread(upstream->forwardHeaders), row.forwarded);
        EXPECT_EQ((upstream->flags & CF_REVALIDATING) != 0, row.revalidating);
        if (row.revalidating) {
            // The 304 is answered from this file.
            EXPECT_EQ(upstream->cacheEntry.fileName, slotFile(kUrl, 0));
        }
    }
    // The parser forwards the client's line where it stood; routing settles
    // it once the head is complete, in place, among the lines around it.
    const std::string before = "Accept: */*\r\n", after = "Accept-Encoding: identity\r\n";
    for (const RevalidationCase& row : cases) {
        if (!row.clientLine) continue;
        SCOPED_TRACE(std::string("held: ") + row.name);
        auto [client, upstream] = prepare(row);

        bufferAppend(&upstream->forwardHeaders, before.data(), int32_t(before.size()));
        EXPECT_EQ(holdRevalidationHeader(client, kClientLine.c_str()), 1);
        // Held means forwarded unchanged for now; the decision falls in settleRevalidationHeader.
        EXPECT_EQ(unread(upstream->forwardHeaders), before + passed);
        bufferAppend(&upstream->forwardHeaders, after.data(), int32_t(after.size()));
        CacheLookup lookup;
        EXPECT_EQ(settleRevalidationHeader(client, &lookup), 1);
        EXPECT_EQ(unread(upstream->forwardHeaders), before + row.forwarded + after);
        EXPECT_EQ((upstream->flags & CF_REVALIDATING) != 0, row.revalidating);
        if (row.revalidating) {
            EXPECT_EQ(upstream->cacheEntry.fileName, slotFile(kUrl, 0));
        }
        // Settled once: a second routing of the same request changes nothing.
        EXPECT_EQ(settleRevalidationHeader(client, &lookup), 1);
        EXPECT_EQ(unread(upstream->forwardHeaders), before + row.forwarded + after);
    }
}

TEST_F(CacheStoreTest, OwnRevalidationHeaderIsAddedOnce) {
    plantEntry(kUrl, 0);
    auto [client, upstream] = exchange(kUrl);
    // A client date of "now" reads as the empty stamp: the request parser
    // and then routing both ask.
    const std::string clientLine = "If-Modified-Since: now";
    // ifModifiedSince is empty in this record, so the first call adds the own line in place of the
    // client's. The second has no line to pass on and must not add the own one again.
    EXPECT_EQ(addRevalidationHeader(client, clientLine.c_str()), 1);
    EXPECT_EQ(addRevalidationHeader(client, nullptr), 1);
    EXPECT_EQ(unread(upstream->forwardHeaders), "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
}

TEST_F(CacheStoreTest, UnexpiredEntryIsServedFromTheFileItsLookupChecked) {
    struct Case {
        const char* name;
        std::string stamps;
        const char* now;
        bool get;
        bool served;
    };
    // The stamp has to be later than now: an entry that expires in this very second is not served.
    // An entry without the stamp is treated like an expired one.
    const Case cases[] = {
        {"expires after now", kStamps, "020260101000000", true, true},
        {"expires at now", kStamps, "020301231000000", true, false},
        {"expired", kStamps, "020310101000000", true, false},
        {"no expires stamp", "019941106084937,", "020260101000000", true, false},
        {"not a GET", kStamps, "020260101000000", false, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        plantEntry(kUrl, 0, row.stamps);
        auto [client, upstream] = exchange(kUrl);
        if (!row.get) upstream->method = "POST";
        // Stands for a response head already begun, so that the cleared state after serving can be
        // told from a fresh record.
        upstream->responseHead.progress.started = true;

        EXPECT_EQ(serveUnexpiredEntry(upstream, row.now), row.served ? 1 : 0);
        EXPECT_STREQ(upstream->cacheEntry.lastModified, "019941106084937");
        EXPECT_EQ(servesAFile(upstream), row.served);
        if (row.served) {
            EXPECT_FALSE(headLinesTaken(upstream));
            EXPECT_EQ(readAll(upstream->storedFile.get()), kResponse);
        } else {
            EXPECT_FALSE(upstream->storedFile);
        }
        EXPECT_EQ(upstream->fd, -1);
    }
    // A URL so long that line 2 ends past the bytes a lookup reads.
    std::string longUrl = "http://origin.test/" + std::string(kCacheHeadLimit - 30, 'x');
    plantEntry(longUrl.c_str(), 0);
    auto [client, upstream] = exchange(longUrl.c_str());
    EXPECT_EQ(serveUnexpiredEntry(upstream, "020260101000000"), 0);
    EXPECT_THAT(errorLog(), HasSubstr("bad header: " + longUrl));
}

TEST_F(CacheStoreTest, ServingHandsTheFileToTheRecordAndParksItsSocket) {
    plantEntry(kUrl, 0);
    auto [client, upstream] = exchange(kUrl);
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    upstream->fd = sockets[0];
    // The fields and buffers below are filled with the remains of a 304 answer, with values other
    // than those expected after serving. Anything left over could be mixed into the stored
    // response.
    upstream->responseHead.progress.started = true;
    upstream->status = 304;
    upstream->responseHead.contentLength = 0;
    upstream->responseHead.chunked = true;
    upstream->framer = BodyFramer::chunked(false);
    snprintf(upstream->lastModified, sizeof upstream->lastModified, "019941106084937");
    bufferAppend(&upstream->in, "rest", 4);
    bufferAppend(&upstream->out, "GET / HTTP/1.1\n", 15);
    bufferAppend(&upstream->forwardHeaders, "Accept: */*\n", 12);
    // The client's queued 304 head has to go as well, since the stored 200 response takes its
    // place.
    bufferAppend(&client->out, "HTTP/1.1 304 Not Modified\r\n", 27);
    ASSERT_TRUE(fillEntry(upstream));

    ASSERT_EQ(serveFromCache(upstream), 1);
    EXPECT_EQ(upstream->fd, sockets[0]) << "the socket stays where it is";
    EXPECT_TRUE(socketParked(upstream));
    EXPECT_EQ(readAll(upstream->storedFile.get()), kResponse);
    EXPECT_TRUE(upstream->answeredFromCache);
    // From here the record is expected back in the state before a head was read, with -1 for no
    // known length, because the stored file brings its own head.
    EXPECT_FALSE(upstream->responseHead.chunked);
    EXPECT_EQ(upstream->framer.kind(), BodyKind::UntilClose);
    EXPECT_FALSE(headLinesTaken(upstream));
    EXPECT_EQ(upstream->responseHead.contentLength, -1);
    EXPECT_STREQ(upstream->lastModified, "");
    EXPECT_TRUE(bufferIsEmpty(&upstream->in));
    EXPECT_TRUE(bufferIsEmpty(&upstream->out));
    EXPECT_TRUE(bufferIsEmpty(&upstream->forwardHeaders));
    EXPECT_TRUE(bufferIsEmpty(&client->out));
    EXPECT_TRUE(servesAFile(upstream));
    close(upstream->fd);
    close(sockets[1]);
}

TEST_F(CacheStoreTest, ServingGivesUpARunningLookupAndClosesItsPipe) {
    plantEntry(kUrl, 0);
    auto [client, upstream] = exchange(kUrl);
    int sockets[2], pipeEnds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    ASSERT_EQ(pipe(pipeEnds), 0);
    // While the lookup runs its pipe is beside the socket.
    upstream->fd = sockets[0];
    upstream->resolverPipeRead.reset(pipeEnds[0]);
    upstream->resolverPipeWrite.reset(pipeEnds[1]);
    enterResolving(upstream);
    ResolverJob job{};
    job.connection = upstream;
    job.server = server.get();
    // Job and record point at each other, so both links have to be cut when the lookup is given
    // up.
    upstream->resolverJob = &job;
    server->resolversRunning = 1;
    ASSERT_TRUE(fillEntry(upstream));

    ASSERT_EQ(serveFromCache(upstream), 1);
    // The worker finds its job detached and never touches the record again.
    EXPECT_EQ(job.connection, nullptr);
    EXPECT_EQ(upstream->resolverJob, nullptr);
    EXPECT_FALSE(upstream->resolverPipeRead);
    EXPECT_FALSE(upstream->resolverPipeWrite);
    // F_GETFD fails on a closed descriptor, so this shows both ends closed and not merely
    // forgotten.
    EXPECT_EQ(fcntl(pipeEnds[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(pipeEnds[1], F_GETFD), -1);
    EXPECT_EQ(upstream->fd, sockets[0]);
    EXPECT_EQ(readAll(upstream->storedFile.get()), kResponse);
    close(sockets[0]);
    close(sockets[1]);
}

TEST_F(CacheStoreTest, ServingRefusesWhatItCannotServe) {
    auto [client, upstream] = exchange(kUrl);
    snprintf(upstream->cacheEntry.fileName, sizeof upstream->cacheEntry.fileName, "%s", slotFile(kUrl, 0).c_str());
    // The name is filled in but no file is there, as when an entry is removed after its lookup.
    EXPECT_EQ(serveFromCache(upstream), 0);
    EXPECT_THAT(errorLog(),
                HasSubstr("cannot open cache file: " + std::string(kUrl) + "(file:" + slotFile(kUrl, 0) + "),err:"));

    plantEntry(kUrl, 0);
    // Now the file is there and whole, and the method alone stands in the way.
    upstream->method = "HEAD";
    EXPECT_EQ(serveFromCache(upstream), 0);
    EXPECT_FALSE(upstream->storedFile);
    EXPECT_FALSE(servesAFile(upstream));
}

class CacheWriteTest : public CacheStoreTest {
protected:
    // A GET with both stamps meets the conditions startCacheWrite checks; tests spoil one of them
    // or go on to write.
    UpstreamConnection* storable() {
        auto [client, upstream] = exchange(kUrl);
        snprintf(upstream->lastModified, sizeof upstream->lastModified, "019941106084937");
        snprintf(upstream->expires, sizeof upstream->expires, "020301231000000");
        return upstream;
    }
};

TEST_F(CacheWriteTest, StoresOnlyWhatMayBeStored) {
    const struct {
        const char* name;
        const char* method;
        uint32_t set;
        bool lastModified;
    } cases[] = {
        {"not a GET", "POST", 0, true},
        {"not to be written", "GET", CF_NO_WRITE, true},
        {"no Last-Modified", "GET", 0, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        UpstreamConnection* s = storable();
        s->flags |= row.set;
        s->method = row.method;
        if (!row.lastModified) s->lastModified[0] = 0;
        EXPECT_EQ(startCacheWrite(s), 0);
        EXPECT_FALSE(s->flags & CF_CACHE_WRITE);
        EXPECT_FALSE(exists("data"));
    }

    UpstreamConnection* s = storable();
    // Longer than the part of a file a lookup reads, so such an entry could be written but not
    // opened again.
    std::string url = "http://origin.test/" + std::string(kCacheHeadLimit, 'x');
    // Both records get the new URL. The copy comes from mustStrdup because the fixture releases it
    // with free.
    for (Connection* c : std::initializer_list<Connection*>{s, s->partner}) {
        free(c->url);
        c->url = mustStrdup(url.c_str());
    }
    EXPECT_EQ(startCacheWrite(s), 0);
    EXPECT_FALSE(exists("data"));
}

TEST_F(CacheWriteTest, WritesHeaderThenEachBlockAsRelayed) {
    UpstreamConnection* s = storable();
    ASSERT_EQ(startCacheWrite(s), 1);
    // The five bytes before start have already been sent and do not belong in the file; what is
    // stored runs from HTTP/1.1 up to the end.
    std::string head = "sent HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe";
    ByteBuffer queued = viewOf(head, 5);
    writeCacheBuffer(s, &queued);
    // A block read into the buffer behind its end, before the end moves.
    std::string block = "xxllo";
    ByteBuffer later = viewOf(block, 0);
    later.end = 2;
    // Offset 2 and length 3 pick out llo, which lies past the buffer's end of 2, so the bytes are
    // addressed directly. With the he written before, the body has its five bytes.
    writeCacheBytes(s, &later, 2, 3);
    // Until the copy is whole the slot holds nothing.
    EXPECT_FALSE(exists(slotFile(kUrl, 0)));
    // finishCacheWrite keeps the copy only if the framer says the body is complete, here 5 of 5
    // bytes.
    s->framer = framedAfter(BodyFramer::length(5), 5);
    finishCacheWrite(s);
    EXPECT_FALSE(s->flags & CF_CACHE_WRITE);
    EXPECT_FALSE(s->cacheFd);

    EXPECT_EQ(readFile(slotFile(kUrl, 0)), storedFile(kUrl, kStamps, kResponse));
    EXPECT_EQ(filesBelow("data").size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(slotFile(kUrl, 0).c_str(), &st), 0);
    // No bit beyond read and write for owner and group may be set; the umask can take away more.
    EXPECT_EQ(st.st_mode & 0777 & ~0660, 0u);

    // Written again, the entry opens like any other.
    Connection* reader = connection(kUrl);
    FILE* f = openCacheEntry(reader);
    ASSERT_NE(f, nullptr) << errorLog();
    fclose(f);
}

TEST_F(CacheWriteTest, RewritingLeavesTheOldCopyWholeUntilTheNewOneIs) {
    plantEntry(kUrl, 0);
    // This descriptor stays on the old file. It can still read the old content at the end only if
    // the new copy takes over the name and does not overwrite the file.
    int oldCopy = open(slotFile(kUrl, 0).c_str(), O_RDONLY);
    ASSERT_GE(oldCopy, 0);

    UpstreamConnection* s = storable();
    ASSERT_EQ(startCacheWrite(s), 1);
    EXPECT_EQ(s->cacheEntry.fileName, slotFile(kUrl, 0));
    // A reader that opened it before and one that opens it now both get
    // the old copy whole.
    EXPECT_EQ(readFile(slotFile(kUrl, 0)), storedFile(kUrl, kStamps, kResponse));
    std::string newer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew";
    ByteBuffer b = viewOf(newer, 0);
    writeCacheBuffer(s, &b);
    s->framer = framedAfter(BodyFramer::length(3), 3);
    finishCacheWrite(s);
    EXPECT_EQ(readAll(oldCopy), storedFile(kUrl, kStamps, kResponse));
    close(oldCopy);
    EXPECT_EQ(readFile(slotFile(kUrl, 0)), storedFile(kUrl, kStamps, newer));
}

TEST_F(CacheWriteTest, CopyGivenUpLeavesNothingAndTheOldCopyStays) {
    // A body that runs until close cannot be told from one cut short, so it is not kept even after
    // 9 bytes.
    const struct {
        const char* name;
        bool planted;
        BodyFramer framer;
        int64_t bodyBytes;  // at the end of the exchange; -1: given up on the way
    } cases[] = {
        {"body cut short", false, BodyFramer::length(5), 2},
        // A body that ran past its length is given up by the relay.
        {"body of no known end", false, BodyFramer::untilClose(), 9},
        {"chunks not ended", false, BodyFramer::chunked(false), 9},
        {"given up on the way", false, BodyFramer::length(5), -1},
        {"cut short over an old copy", true, BodyFramer::length(5), 2},
        {"given up over an old copy", true, BodyFramer::length(5), -1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all("data");
        if (row.planted) plantEntry(kUrl, 0);
        UpstreamConnection* s = storable();
        ASSERT_EQ(startCacheWrite(s), 1);
        std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe";
        ByteBuffer b = viewOf(part, 0);
        writeCacheBuffer(s, &b);
        EXPECT_EQ(filesBelow("data").size(), row.planted ? 2u : 1u);
        if (row.bodyBytes < 0) {
            abandonCacheWrite(s);
        } else {
            s->framer = framedAfter(row.framer, row.bodyBytes);
            finishCacheWrite(s);
        }
        EXPECT_FALSE(s->flags & CF_CACHE_WRITE);
        EXPECT_FALSE(s->cacheFd);
        std::vector<std::string> left = filesBelow("data");
        if (row.planted) {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(readFile(slotFile(kUrl, 0)), storedFile(kUrl, kStamps, kResponse));
        } else {
            // left[0] is evaluated only when the expectation fails, and then there is an element
            // to name.
            EXPECT_TRUE(left.empty()) << left[0];
        }
    }
}

TEST_F(CacheWriteTest, TwoWritersOfOneUrlLeaveOneWholeCopy) {
    UpstreamConnection* first = storable();
    UpstreamConnection* second = storable();
    ASSERT_EQ(startCacheWrite(first), 1);
    ASSERT_EQ(startCacheWrite(second), 1);
    // Both aim at the same slot but write under different temporary names.
    EXPECT_EQ(std::string(first->cacheEntry.fileName), second->cacheEntry.fileName);
    EXPECT_NE(std::string(first->cacheWrite.tempName), second->cacheWrite.tempName);
    // Their blocks interleave; each file holds one writer's bytes only.
    std::string one = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none";
    std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo";
    for (size_t at = 0; at < one.size(); at += 7) {
        std::string a = one.substr(at, 7), b = two.substr(at, 7);
        ByteBuffer va = viewOf(a, 0), vb = viewOf(b, 0);
        writeCacheBuffer(first, &va);
        writeCacheBuffer(second, &vb);
    }
    // The second writer finishes first, so the first one's copy comes last and is the one that
    // stays.
    for (UpstreamConnection* s : {second, first}) {
        s->framer = framedAfter(BodyFramer::length(3), 3);
        finishCacheWrite(s);
    }
    EXPECT_EQ(filesBelow("data").size(), 1u);
    EXPECT_EQ(readFile(slotFile(kUrl, 0)), storedFile(kUrl, kStamps, one));
}

TEST_F(CacheWriteTest, FailedWriteDropsTheFile) {
    UpstreamConnection* s = storable();
    ASSERT_EQ(startCacheWrite(s), 1);
    // A descriptor that refuses writes, as a full disk would.
    s->cacheFd.reset(open("/dev/null", O_RDONLY));
    std::string block = "hello";
    ByteBuffer b = viewOf(block, 0);
    // Writing to a descriptor opened read-only fails. One failed write ends the whole copy, since
    // a gap in it could not be filled later.
    writeCacheBuffer(s, &b);
    EXPECT_FALSE(s->flags & CF_CACHE_WRITE);
    EXPECT_TRUE(filesBelow("data").empty());
    EXPECT_FALSE(s->cacheFd);

    // Without CF_CACHE_WRITE nothing is written at all.
    writeCacheBuffer(s, &b);
    EXPECT_FALSE(exists(slotFile(kUrl, 0)));
}

TEST_F(CacheStoreTest, MakesEachDirectoryLevelOnce) {
    // The last part of the path is the file and is not made. The answer is no count: four levels
    // are created and it is still 1.
    EXPECT_EQ(makeCacheDirs(*server, "data/13/ba/03/4a0"), 1);
    EXPECT_TRUE(std::filesystem::is_directory("data/13/ba/03"));
    EXPECT_EQ(makeCacheDirs(*server, "data/13/ba/03/4a1"), 0);
    plant("data/13/ba/03/4a0", "x");
    EXPECT_EQ(makeCacheDirs(*server, "data/13/ba/03/4a0"), 0);
    EXPECT_EQ(makeCacheDirs(*server, "data/13/bb/03/4a0"), 1);
    EXPECT_EQ(errorLog(), "");

    // Every level that cannot be made is reported, and the next still tried.
    plant("blocked", "a file where a directory should be");
    // No directory can be made below a plain file. The answer is 1 all the same, so it says that
    // levels were lacking, not that they were made.
    EXPECT_EQ(makeCacheDirs(*server, "blocked/13/ba/4a0"), 1);
    std::string log = errorLog();
    EXPECT_THAT(log, HasSubstr("Could not make cache dir: blocked/13, "));
    EXPECT_THAT(log, HasSubstr("Could not make cache dir: blocked/13/ba, "));
}

}  // namespace

}  // namespace marrowfen
