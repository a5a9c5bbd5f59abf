// What a client may reach through the proxy: never this machine's loopback
// addresses unless the setting opens them, never the proxy's own ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char kLocalPage[] = "Don't use proxy for localhost, use the .pac config instead of manual proxy.";
const char kBody[] = "local origin";

// One way of asking the proxy for host:port.
struct Client {
    const char* name;
    std::string (*request)(const std::string& host, const std::string& addr, int port);
    bool named;  // takes a name or any spelling of the address, else the address bytes
    int socks;   // 4, 5, or 0 for HTTP
};

std::string addrBytes(const std::string& addr) {
    in_addr a{};
    inet_aton(addr.c_str(), &a);
    return std::string(reinterpret_cast<const char*>(&a), 4);
}

const Client kClients[] = {
    {"GET",
     [](const std::string& host, const std::string&, int port) {
         return "GET http://" + host + ":" + std::to_string(port) + "/ HTTP/1.0\r\n\r\n";
     },
     true, 0},
    {"CONNECT",
     [](const std::string& host, const std::string&, int port) {
         return "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.0\r\n\r\n";
     },
     true, 0},
    {"SOCKS 4",
     [](const std::string&, const std::string& addr, int port) {
         return bytes({4, 1}) + port16(port) + addrBytes(addr) + std::string("\0", 1);
     },
     false, 4},
    {"SOCKS 4a",
     [](const std::string& host, const std::string&, int port) {
         return bytes({4, 1}) + port16(port) + bytes({0, 0, 0, 1, 0}) + host + std::string("\0", 1);
     },
     true, 4},
    {"SOCKS 5 address",
     [](const std::string&, const std::string& addr, int port) {
         return bytes({5, 1, 0}) + bytes({5, 1, 0, 1}) + addrBytes(addr) + port16(port);
     },
     false, 5},
    {"SOCKS 5 name",
     [](const std::string& host, const std::string&, int port) {
         return bytes({5, 1, 0}) + bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host + port16(port);
     },
     true, 5},
};

const std::string kEstablished = "HTTP/1.0 200 Connection established\r\n\r\n";

// What the client got: an answer up to the close, or the opening bytes of a
// tunnel or SOCKS reply, which stay open.
std::string ask(int proxyPort, const Client& client, const std::string& host, const std::string& addr, int port) {
    std::string request = client.request(host, addr, port);
    if (client.socks == 0 && std::string(client.name) == "GET") return e2e::exchange(proxyPort, request);
    int fd = connectTo(proxyPort);
    if (fd < 0) return "";
    std::string got;
    if (sendAll(fd, request)) {
        readUpTo(fd, got, client.socks == 4 ? 8 : client.socks == 5 ? 12 : kEstablished.size());
        if (client.socks == 0 && got != kEstablished) readUpTo(fd, got, SIZE_MAX);
    }
    close(fd);
    return got;
}

void expectRefused(const Client& client, const std::string& got) {
    if (client.socks == 4) {
        EXPECT_EQ(got, bytes({0, 0x5b, 0, 0, 0, 0, 0, 0}));
    } else if (client.socks == 5) {
        EXPECT_EQ(got, bytes({5, 0}) + bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    } else {
        EXPECT_THAT(got, HasSubstr(kLocalPage));
    }
}

void expectServed(const Client& client, const std::string& got) {
    if (client.socks == 4) {
        EXPECT_THAT(got, StartsWith(bytes({0, 90})));
    } else if (client.socks == 5) {
        EXPECT_THAT(got, StartsWith(bytes({5, 0, 5, 0})));
    } else if (std::string(client.name) == "CONNECT") {
        EXPECT_EQ(got, kEstablished);
    } else {
        EXPECT_THAT(got, HasSubstr(kBody));
    }
}

TEST(LocalTargets, LoopbackIsReachedOnlyWhereTheSettingOpensIt) {
    struct Case {
        const char* setting;
        int hostByte;  // of the origin's address
        bool served;
    } cases[] = {
        {"", 2, false},
        {"127.0.0.3, 127.0.0.4/30", 2, false},
        {"127.0.0.2", 2, true},
        {" 127.0.0.0/24 ", 2, true},
        // Covered by the range, and still the address whose clients the
        // internal commands trust.
        {"127.0.0.0/8", 1, false},
    };
    for (const Case& c : cases) {
        StandInOrigin origin(StandInOrigin::fixed(httpResponse(kBody)), c.hostByte);
        std::string addr = origin.address();
        // Every spelling inet_aton reads, and a name.
        std::vector<std::string> hosts = {
            addr, "0x7f.0." + std::to_string(c.hostByte / 256) + "." + std::to_string(c.hostByte % 256),
            "127." + std::to_string(c.hostByte), std::to_string(0x7f000000 + c.hostByte), "loop.test"};
        ProxyServer proxy(std::string("'loopbackTargets' => '") + c.setting + "'");
        proxy.addHost("loop.test", addr);
        if (c.hostByte == 1) proxy.expectLog("huh? found localhost: ");
        ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
        for (const Client& client : kClients) {
            for (const std::string& host : client.named ? hosts : std::vector<std::string>{addr}) {
                SCOPED_TRACE(std::string(c.setting) + " | " + client.name + " " + host);
                std::string got = ask(proxy.port(), client, host, addr, origin.port());
                if (c.served)
                    expectServed(client, got);
                else
                    expectRefused(client, got);
            }
        }
        if (!c.served) {
            EXPECT_EQ(origin.connectionCount(), 0) << c.setting;
        }
        EXPECT_TRUE(proxy.running());
    }
}

// Addresses of this machine other than loopback ones, dotted.
std::vector<std::string> outsideAddresses() {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        in_addr addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
        if ((ntohl(addr.s_addr) >> 24) != 127) found.push_back(inet_ntoa(addr));
    }
    freeifaddrs(list);
    return found;
}

// The proxy listens on every address: through any of them a request for its
// own port would come back to it, each hop a new request.
TEST(LocalTargets, OurOwnPortIsRefusedThroughEveryAddressOfTheMachine) {
    ProxyServer proxy;  // 127.0.0.0/8 opened by the harness
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::vector<std::string> addrs = outsideAddresses();
    addrs.insert(addrs.begin(), "127.0.0.3");
    for (const std::string& addr : addrs) {
        for (const Client& client : kClients) {
            SCOPED_TRACE(addr + " " + client.name);
            expectRefused(client, ask(proxy.port(), client, addr, addr, proxy.port()));
        }
    }
    // A request that went round would have met an origin-form request or
    // a tunnel at the second hop, never this page or reply.
    EXPECT_TRUE(proxy.running());

    // A re-read config.php without a port (the daemon keeps the one of its
    // command line) still knows which port is ours.
    proxy.writeConfig("'access' => array(array(array('Host', 'is', 'reread.test'), 'Block', 'reread')),");
    // Dated ahead: a change within the second of the first read counts too.
    time_t later = time(nullptr) + 2;
    utimbuf times{later, later};
    ASSERT_EQ(utime((proxy.cacheDir() + "/config.php").c_str(), &times), 0);
    ASSERT_TRUE(waitFor([&] {
        return e2e::exchange(proxy.port(), "GET http://reread.test/ HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 403", 0) == 0;
    }));
    for (const Client& client : kClients) {
        SCOPED_TRACE(std::string("after the re-read: ") + client.name);
        expectRefused(client, ask(proxy.port(), client, "127.0.0.3", "127.0.0.3", proxy.port()));
    }
}

}  // namespace
}  // namespace e2e
