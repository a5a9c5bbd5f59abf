// Host names resolved by the daemon's lookup workers, from a private hosts
// file so that nothing leaves the machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

std::string get(const ProxyServer& proxy, const std::string& url) {
    return exchange(proxy.port(), "GET " + url + " HTTP/1.0\r\n\r\n");
}

TEST(NameResolution, DeadAddressesOfAHostAreSkipped) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("alive")), 6);
    ProxyServer proxy;
    // The lookup sorts loopback addresses by their closeness to 127.0.0.1,
    // so the two addresses where nothing listens come before the live one.
    // The trailing blanks give the name three lines of the hosts file.
    proxy.addHost("several.test", "127.0.0.2");
    proxy.addHost("several.test ", "127.0.0.3");
    proxy.addHost("several.test  ", origin.address());
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    std::string reply = get(proxy, "http://several.test:" + std::to_string(origin.port()) + "/x");
    EXPECT_NE(reply.find("\r\n\r\nalive"), std::string::npos) << reply;
    EXPECT_EQ(origin.requestCount(), 1);
}

TEST(NameResolution, UnknownHostGetsTheCouldNotFindPage) {
    ProxyServer proxy;
    proxy.addHost("known.test", "127.0.0.2");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    std::string reply = get(proxy, "http://nohost.invalid/page");
    EXPECT_EQ(reply.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Could not find: nohost.invalid<br /><a href=\"diagdns.php?host=nohost.invalid\">"
                         "Diagnose DNS</a><br />"),
              std::string::npos)
        << reply;
}

// Clients that hang up while their lookup runs: the daemon (under the
// sanitizers in the checked build) keeps serving.
TEST(NameResolution, ClientsLeavingMidLookupLeaveTheServerWhole) {
    StandInOrigin origin(StandInOrigin::fixed(httpResponse("still here")));
    ProxyServer proxy;
    proxy.addHost("origin.test", origin.address());
    // A name giving 127.0.0.1 is asked twice, a quarter of a second apart:
    // time enough for the client to be gone.
    proxy.addHost("slow.test", "127.0.0.1");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();

    std::vector<int> clients;
    for (int i = 0; i < 20; i++) {
        int fd = connectTo(proxy.port());
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        ASSERT_TRUE(sendAll(fd, "GET http://slow.test/" + std::to_string(i) + " HTTP/1.0\r\n\r\n"));
    }
    // The line is only written for a client still there: they all stay until
    // a first answer came, and leave while the name is asked again. Leaving
    // earlier, under load, they could all be gone before any answer.
    bool asked = proxy.waitForLog("huh? found localhost: slow.test\n");
    for (int fd : clients) close(fd);
    ASSERT_TRUE(asked) << proxy.errorLog();
    std::string reply = get(proxy, "http://origin.test:" + std::to_string(origin.port()) + "/");
    EXPECT_NE(reply.find("\r\n\r\nstill here"), std::string::npos) << reply;
    // Once the abandoned lookups are done, no worker is left behind.
    EXPECT_TRUE(waitFor([&] {
        std::string status = readFile("/proc/" + std::to_string(proxy.pid()) + "/status");
        return status.find("\nThreads:\t1\n") != std::string::npos;
    })) << readFile("/proc/" + std::to_string(proxy.pid()) + "/status");
    EXPECT_TRUE(proxy.running());
}

}  // namespace
}  // namespace e2e
