// Copies held in memory through the running daemon. A copy in memory stays
// what it was when it was read, whatever happens to its file behind the
// daemon's back; that is how these tests tell a hit from memory from a hit
// from the file: they rewrite the file by hand.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

const std::string kLastModified = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
const std::string kFuture = "Expires: Thu, 31 Dec 2037 23:59:59 GMT\r\n";

std::string config(const std::string& settings) { return "<?php\n$config = array(\n" + settings + ");\n?>\n"; }

// "Expires: " seconds from now, as an origin writes it.
std::string expiresIn(int seconds) {
    time_t when = time(nullptr) + seconds;
    struct tm parts;
    gmtime_r(&when, &parts);
    char text[64];
    strftime(text, sizeof text, "Expires: %a, %d %b %Y %H:%M:%S GMT\r\n", &parts);
    return text;
}

// An origin whose answer per path the test sets; a conditional request is
// answered with 304 while notModified is set.
class MemoryCacheE2e : public ::testing::Test {
protected:
    void start(const std::string& settings = "") {
        if (proxy_ && !proxy_->stopped()) {
            EXPECT_EQ(proxy_->stop(), 0);
        }
        proxy_.reset();
        origin_.reset();
        bodies_.clear();
        asked_.clear();
        headers_ = kLastModified + kFuture;
        notModified_ = false;
        origin_ = std::make_unique<StandInOrigin>([this](const std::string& request) {
            std::lock_guard<std::mutex> hold(mutex_);
            size_t at = request.find(' ') + 1;
            std::string path = request.substr(at, request.find(' ', at) - at);
            asked_.push_back(request);
            if (notModified_ && request.find("If-Modified-Since:") != std::string::npos)
                return OriginReply{"HTTP/1.1 304 Not Modified\r\n\r\n"};
            return OriginReply{httpResponse(bodies_[path], "HTTP/1.1 200 OK", headers_)};
        });
        proxy_ = std::make_unique<ProxyServer>(settings.empty() ? "" : config(settings));
        ASSERT_TRUE(proxy_->start()) << proxy_->serverStderr();
    }

    void setBody(const std::string& path, const std::string& body) {
        std::lock_guard<std::mutex> hold(mutex_);
        bodies_[path] = body;
    }
    void setHeaders(const std::string& headers) {
        std::lock_guard<std::mutex> hold(mutex_);
        headers_ = headers;
    }
    void setNotModified(bool on) {
        std::lock_guard<std::mutex> hold(mutex_);
        notModified_ = on;
    }
    int asked() {
        std::lock_guard<std::mutex> hold(mutex_);
        return static_cast<int>(asked_.size());
    }
    std::string lastRequest() {
        std::lock_guard<std::mutex> hold(mutex_);
        return asked_.empty() ? "" : asked_.back();
    }

    // The body the client gets for path.
    std::string get(const std::string& path) {
        std::string answer =
            exchange(proxy_->port(), "GET " + origin_->url(path) + " HTTP/1.1\r\nHost: " + origin_->address() +
                                         "\r\nConnection: close\r\n\r\n");
        size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? "<no answer>" : answer.substr(end + 4);
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        std::error_code error;
        std::string data = proxy_->cacheDir() + "/data";
        if (!std::filesystem::exists(data, error)) return names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data, error))
            if (entry.is_regular_file(error)) names.push_back(entry.path().string());
        return names;
    }

    // Rewrites every stored file by hand: same URL and stamps, each body
    // byte turned to 'X' (so the length still matches).
    void rewriteFilesByHand() {
        for (const std::string& name : files()) {
            std::string text = readFile(name);
            size_t body = text.find("\r\n\r\n");
            ASSERT_NE(body, std::string::npos) << name;
            for (size_t i = body + 4; i < text.size(); i++) text[i] = 'X';
            writeFile(name, text);
        }
    }

    void TearDown() override {
        if (proxy_ && !proxy_->stopped()) {
            EXPECT_EQ(proxy_->stop(), 0);
        }
    }

    std::unique_ptr<StandInOrigin> origin_;
    std::unique_ptr<ProxyServer> proxy_;
    std::mutex mutex_;
    std::map<std::string, std::string> bodies_;
    std::string headers_ = kLastModified + kFuture;
    bool notModified_ = false;
    std::vector<std::string> asked_;
};

TEST_F(MemoryCacheE2e, HitsAfterTheFirstComeFromMemoryUnlessTurnedOff) {
    const struct {
        const char* name;
        std::string settings;
        bool fromMemory;
    } cases[] = {
        {"defaults", "", true},
        {"turned off", "    'memoryCacheMegs' => '0',\n", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        start(row.settings);
        setBody("/page", "stored body");
        EXPECT_EQ(get("/page"), "stored body");  // stored
        EXPECT_EQ(get("/page"), "stored body");  // served from the file, kept in memory
        rewriteFilesByHand();
        EXPECT_EQ(get("/page"), row.fromMemory ? "stored body" : std::string(11, 'X'));
        EXPECT_EQ(asked(), 1);
        EXPECT_EQ(proxy_->stop(), 0);
    }
}

TEST_F(MemoryCacheE2e, ExpiredCopyInMemoryIsRevalidatedAndAnsweredOrReplaced) {
    start();
    setHeaders(kLastModified + expiresIn(120));
    setBody("/page", "first body");
    EXPECT_EQ(get("/page"), "first body");
    EXPECT_EQ(get("/page"), "first body");
    rewriteFilesByHand();
    EXPECT_EQ(get("/page"), "first body");
    EXPECT_EQ(asked(), 1);

    // Expired: the origin is asked with the stored date, and its 304 lets
    // the copy in memory go out.
    proxy_->advanceClock(std::chrono::seconds(600));
    setNotModified(true);
    EXPECT_EQ(get("/page"), "first body");
    EXPECT_EQ(asked(), 2);
    EXPECT_NE(lastRequest().find("If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos)
        << lastRequest();

    // A new answer replaces both copies; the next hits get it, from the
    // file and then from memory.
    setNotModified(false);
    setHeaders("Last-Modified: Mon, 07 Nov 1994 08:49:37 GMT\r\n" + kFuture);
    setBody("/page", "second body");
    EXPECT_EQ(get("/page"), "second body");
    EXPECT_EQ(get("/page"), "second body");
    EXPECT_EQ(get("/page"), "second body");
    EXPECT_EQ(asked(), 3);
}

TEST_F(MemoryCacheE2e, LeastRecentlyUsedCopiesGoFirstAndLargeBodiesNeverEnter) {
    // 1 MB holds three bodies of 300 kB; 1000 kB lets each of them in.
    start("    'memoryCacheMegs' => '1',\n    'memoryCacheMaxKB' => '1000',\n");
    for (const char* path : {"/a", "/b", "/c", "/d"}) setBody(path, std::string(300000, path[1]));
    setBody("/large", std::string(1000001, 'l'));
    for (const char* path : {"/a", "/b", "/c"}) {
        get(path);
        get(path);
    }
    get("/a");  // /b is now the least recently used
    get("/d");
    get("/d");  // in, and /b out
    get("/large");
    get("/large");  // too large to enter
    EXPECT_EQ(asked(), 5);
    rewriteFilesByHand();
    for (const char* path : {"/a", "/c", "/d"}) EXPECT_EQ(get(path), std::string(300000, path[1])) << path;
    EXPECT_EQ(get("/b"), std::string(300000, 'X'));
    EXPECT_EQ(get("/large"), std::string(1000001, 'X'));
    EXPECT_EQ(asked(), 5);
}

TEST_F(MemoryCacheE2e, CopyTheCleanerRemovedIsNotServedFromMemory) {
    start("    'maxCacheMegs' => '0',\n");
    setBody("/page", "stored body");
    EXPECT_EQ(get("/page"), "stored body");
    EXPECT_EQ(get("/page"), "stored body");
    ASSERT_EQ(asked(), 1) << "the cleaner came before the copy was read";
    // The limit of 0 calls a pass at the next idle moment of the loop.
    EXPECT_TRUE(waitFor([&] { return files().empty(); }));
    EXPECT_EQ(get("/page"), "stored body");
    EXPECT_EQ(asked(), 2);
}

}  // namespace
}  // namespace e2e
