// How copies reach the cache tree through the running daemon: a copy is
// visible only once it is whole, the copy it replaces stays whole until
// then, and a copy given up leaves nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

const std::string kDated = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nExpires: Thu, 31 Dec 2037 23:59:59 GMT\r\n";
const std::string kNewer = "Last-Modified: Mon, 07 Nov 1994 08:49:37 GMT\r\nExpires: Thu, 31 Dec 2037 23:59:59 GMT\r\n";

// Every file below data/, copies still being written (dot names) included.
std::vector<std::string> treeFiles(const ProxyServer& proxy) {
    std::vector<std::string> names;
    std::string data = proxy.cacheDir() + "/data";
    std::error_code error;
    if (!std::filesystem::exists(data, error)) return names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data, error))
        if (entry.is_regular_file(error)) names.push_back(entry.path().string());
    return names;
}

bool hiddenName(const std::string& path) { return std::filesystem::path(path).filename().string()[0] == '.'; }

// An origin that answers each request of a connection in turn with what
// answer(n) gives (n counts requests over all connections, from 1); a
// reply cut in two parts waits for `release` before its second part.
class ScriptedOrigin {
public:
    struct Reply {
        std::string first;
        std::string second;  // sent once released
    };
    explicit ScriptedOrigin(std::function<Reply(int)> answer) : answer_(std::move(answer)) {
        origin_ = std::make_unique<StandInOrigin>([this](int fd) { serve(fd); });
    }
    ~ScriptedOrigin() {
        release();
        origin_.reset();
    }
    void release() {
        if (!released_.exchange(true)) releasedPromise_.set_value();
    }
    int requests() const { return requests_.load(); }
    std::string url() const { return origin_->url("/page"); }
    const std::string& address() const { return origin_->address(); }

private:
    void serve(int fd) {
        std::string pending, request;
        while (readMessage(fd, pending, request)) {
            Reply reply = answer_(++requests_);
            if (!sendAll(fd, reply.first)) return;
            if (reply.second.empty()) continue;
            released_future_.wait();
            if (!sendAll(fd, reply.second)) return;
        }
    }

    std::function<Reply(int)> answer_;
    std::atomic<int> requests_{0};
    std::atomic<bool> released_{false};
    std::promise<void> releasedPromise_;
    std::shared_future<void> released_future_{releasedPromise_.get_future().share()};
    std::unique_ptr<StandInOrigin> origin_;
};

std::string request(const ScriptedOrigin& origin, const std::string& extra = "") {
    return "GET " + origin.url() + " HTTP/1.1\r\nHost: " + origin.address() + "\r\nConnection: close\r\n" + extra +
           "\r\n";
}

// The body of an answer read until the proxy closed.
std::string bodyOf(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Copies held in memory, and the files alone.
const char* const kMemoryConfigs[] = {
    "",
    "<?php\n$config = array(\n    'memoryCacheMegs' => '0',\n);\n?>\n",
};

TEST(CacheWritesE2e, CopyBeingWrittenIsNeverServedAndTheOldOneStaysWhole) {
    const std::string oldBody(3000, 'o');
    const std::string newBody = std::string(3000, 'n') + std::string(3000, 'N');
    for (const char* config : kMemoryConfigs) {
        SCOPED_TRACE(config);
        ScriptedOrigin origin([&](int n) -> ScriptedOrigin::Reply {
            if (n == 1) return {httpResponse(oldBody, "HTTP/1.1 200 OK", kDated), ""};
            std::string whole = httpResponse(newBody, "HTTP/1.1 200 OK", kNewer);
            return {whole.substr(0, whole.size() - 3000), whole.substr(whole.size() - 3000)};
        });
        ProxyServer proxy(config);
        ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
        EXPECT_EQ(bodyOf(exchange(proxy.port(), request(origin))), oldBody);
        // Read once more, so that a memory copy exists where there is one.
        EXPECT_EQ(bodyOf(exchange(proxy.port(), request(origin))), oldBody);
        ASSERT_EQ(treeFiles(proxy).size(), 1u);

        // A client that wants a fresh copy gets the new answer, which stalls
        // half way.
        std::string fresher;
        std::thread reader([&] { fresher = exchange(proxy.port(), request(origin, "Cache-Control: no-cache\r\n")); });
        EXPECT_TRUE(waitFor([&] { return treeFiles(proxy).size() == 2u; }));
        // Meanwhile the old copy is served whole, and its file holds it whole.
        EXPECT_EQ(bodyOf(exchange(proxy.port(), request(origin))), oldBody);
        for (const std::string& name : treeFiles(proxy)) {
            if (hiddenName(name)) continue;
            EXPECT_EQ(bodyOf(readFile(name)), oldBody);
        }
        origin.release();
        reader.join();
        EXPECT_EQ(bodyOf(fresher), newBody);

        // The new copy took the old one's place.
        EXPECT_EQ(bodyOf(exchange(proxy.port(), request(origin))), newBody);
        EXPECT_EQ(origin.requests(), 2);
        std::vector<std::string> left = treeFiles(proxy);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_FALSE(hiddenName(left[0]));
        EXPECT_EQ(proxy.stop(), 0);
    }
}

TEST(CacheWritesE2e, TwoWritersOfOneUrlLeaveOneWholeCopy) {
    const std::vector<std::string> bodies = {std::string(20000, 'a'), std::string(20000, 'b')};
    std::atomic<int> asked{0};
    ScriptedOrigin origin([&](int n) -> ScriptedOrigin::Reply {
        // Both answers start only once both requests are in, and their ends
        // go out together.
        asked++;
        waitFor([&] { return asked.load() >= 2; });
        std::string whole = httpResponse(bodies[(n - 1) % 2], "HTTP/1.1 200 OK", kDated);
        return {whole.substr(0, whole.size() / 2), whole.substr(whole.size() / 2)};
    });
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string answers[2];
    std::thread first([&] { answers[0] = exchange(proxy.port(), request(origin)); });
    std::thread second([&] { answers[1] = exchange(proxy.port(), request(origin)); });
    EXPECT_TRUE(waitFor([&] { return treeFiles(proxy).size() == 2u; }));
    origin.release();
    first.join();
    second.join();
    EXPECT_NE(bodyOf(answers[0]), bodyOf(answers[1]));

    std::vector<std::string> left = treeFiles(proxy);
    ASSERT_EQ(left.size(), 1u);
    std::string kept = bodyOf(readFile(left[0]));
    EXPECT_TRUE(kept == bodies[0] || kept == bodies[1]) << kept.size();
    EXPECT_EQ(bodyOf(exchange(proxy.port(), request(origin))), kept);
    EXPECT_EQ(origin.requests(), 2);
    EXPECT_EQ(proxy.stop(), 0);
}

TEST(CacheWritesE2e, CopyOfAClientThatLeftLeavesNothing) {
    ScriptedOrigin origin([&](int) -> ScriptedOrigin::Reply {
        std::string whole = httpResponse(std::string(50000, 'x'), "HTTP/1.1 200 OK", kDated);
        return {whole.substr(0, 10000), whole.substr(10000)};
    });
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    int fd = connectTo(proxy.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, request(origin)));
    std::string part;
    readUpTo(fd, part, 5000);
    EXPECT_EQ(treeFiles(proxy).size(), 1u);
    close(fd);
    EXPECT_TRUE(waitFor([&] { return treeFiles(proxy).empty(); }));
    origin.release();
    EXPECT_EQ(proxy.stop(), 0);
}

}  // namespace
}  // namespace e2e
