// The block-list command writing config.php under a running daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

TEST(BlocklistCommand, ImportedListBlocksAndItsRemovalAllowsAgain) {
    StandInOrigin origin{StandInOrigin::fixed(httpResponse("origin body")), 4};
    ProxyServer proxy(readFile(std::string(MARROWFEN_SOURCE_DIR) + "/conf/config.php"));
    proxy.addHost("ads.blocklist-test", origin.address());
    proxy.addHost("fine.blocklist-test", origin.address());
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    auto fetch = [&](const std::string& host) {
        return exchange(proxy.port(),
                        "GET http://" + host + ":" + std::to_string(origin.port()) + "/page HTTP/1.0\r\n\r\n");
    };
    ASSERT_THAT(fetch("ads.blocklist-test"), HasSubstr("origin body"));

    std::string list = proxy.dir() + "/hosts.txt";
    writeFile(list, "# test list\n0.0.0.0 ads.blocklist-test\n0.0.0.0 ads.blocklist-test\n0.0.0.0 n\x01pe\n");
    std::string config = proxy.cacheDir() + "/config.php";
    std::string written = readFile(config);
    CommandResult r = runCommand({MARROWFEN_BLOCKLIST_BINARY, "-c", config, "import", "ads", list});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "imported 1 names into list ads (1 duplicates, 1 invalid, 1 skipped)\n");
    EXPECT_EQ(r.err, "line 4: not a host name: n\\x01pe\n");

    // The daemon looks at the file at most every five seconds.
    std::string answer;
    EXPECT_TRUE(waitFor(
        [&] {
            answer = fetch("ads.blocklist-test");
            return answer.find("403 Access blocked") != std::string::npos;
        },
        20s))
        << answer;
    EXPECT_THAT(answer, HasSubstr("Blocked by the list ads"));
    EXPECT_THAT(fetch("fine.blocklist-test"), HasSubstr("origin body"));

    r = runCommand({MARROWFEN_BLOCKLIST_BINARY, "-c", config, "remove", "ads"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(waitFor([&] { return fetch("ads.blocklist-test").find("origin body") != std::string::npos; }, 20s));
    EXPECT_EQ(readFile(config), written);
    EXPECT_EQ(proxy.errorLog(), "");
}

}  // namespace
}  // namespace e2e
