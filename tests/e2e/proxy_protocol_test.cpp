// Balancers in front of the proxy: the PROXY header (versions 1 and 2) from
// the addresses in proxyProtocolFrom, and from nobody else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

constexpr char kBalancer[] = "127.0.0.7";  // listed
constexpr char kStranger[] = "127.0.0.8";  // not listed

const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

std::string v2(int command, int family, const std::string& block) {
    return kV2Signature + bytes({0x20 | command, family}) + port16(static_cast<int>(block.size())) + block;
}

// Source 192.0.2.7:40000, destination 127.0.0.1:8080, then two TLVs.
const std::string kInetBlock = bytes({192, 0, 2, 7, 127, 0, 0, 1}) + port16(40000) + port16(8080);
const std::string kTlvs = bytes({0x04, 0x00, 0x02, 'z', 'z', 0x20, 0x00, 0x05, 0x01, 0, 0, 0, 0});

std::string config(const std::string& extra = "") {
    return "<?php $config = array('proxyProtocolFrom' => '127.0.0.7, 10.9.0.0/16'," + extra +
           " 'access' => array(array(array('User IP', 'is', '192.0.2.66'), 'Block', ''))); ?>";
}

class ProxyProtocol : public ::testing::Test {
protected:
    StandInOrigin origin{StandInOrigin::fixed(httpResponse("origin body"))};
    ProxyServer proxy{config()};

    void SetUp() override { ASSERT_TRUE(proxy.start()) << proxy.serverStderr(); }

    std::string request() const { return "GET " + origin.url("/page") + " HTTP/1.0\r\n\r\n"; }

    // Sends each piece in a segment of its own, then reads until the proxy closes.
    std::string talk(const std::string& from, const std::vector<std::string>& pieces, bool* closed) {
        int fd = connectTo(proxy.port(), "127.0.0.1", from);
        if (fd < 0) return "no connection";
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (const std::string& piece : pieces) sendAll(fd, piece);
        std::string answer;
        readUpTo(fd, answer, SIZE_MAX);
        char byte;
        *closed = recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
        close(fd);
        return answer;
    }
};

struct Case {
    const char* name;
    const char* from;
    std::string preface;
    const char* answer;  // a part of the answer, or "" when the proxy closes without one
    const char* client;  // what the access log shows of the client ("" when nothing is logged)
    const char* logged;  // the error-log line, "" when none
};

// Every path of a preface: read, refused by its sender, by its form, by its
// source family; split into segments or not.
TEST_F(ProxyProtocol, PrefacesDecideTheClientOrCloseTheConnection) {
    const Case cases[] = {
        {"v1 TCP4", kBalancer, "PROXY TCP4 192.0.2.7 127.0.0.1 40000 8080\r\n", "origin body", "\t192.0.2.7:40000\t",
         ""},
        {"v1 TCP6 mapped", kBalancer, "PROXY TCP6 ::ffff:192.0.2.8 ::1 40001 8080\r\n", "origin body",
         "\t192.0.2.8:40001\t", ""},
        {"v1 UNKNOWN keeps the balancer", kBalancer, "PROXY UNKNOWN\r\n", "origin body", "\t127.0.0.7:", ""},
        {"v2 TCP4 with TLVs", kBalancer, v2(1, 0x11, kInetBlock + kTlvs), "origin body", "\t192.0.2.7:40000\t", ""},
        {"v2 LOCAL keeps the balancer", kBalancer, v2(0, 0x00, ""), "origin body", "\t127.0.0.7:", ""},
        {"rule on the carried address", kBalancer, "PROXY TCP4 192.0.2.66 127.0.0.1 40002 8080\r\n",
         "403 Access blocked", "\t192.0.2.66:40002\t\t", ""},
        {"no preface from a balancer", kBalancer, "", "", "", "PROXY header from 127.0.0.7:"},
        {"v1 without CR", kBalancer, "PROXY TCP4 192.0.2.7 127.0.0.1 1 2\n", "", "",
         "version 1 line not ended by CR LF: closed"},
        {"v1 IPv6 source", kBalancer, "PROXY TCP6 2001:DB8:0:0::1 ::1 40003 8080\r\n", "origin body",
         "\t[2001:db8::1]:40003\t", ""},
        {"v2 past 536 bytes", kBalancer, v2(1, 0x11, kInetBlock + std::string(600, '\0')), "", "",
         "version 2 header longer than 536 bytes: closed"},
        {"v1 from a stranger", kStranger, "PROXY TCP4 192.0.2.7 127.0.0.1 40000 8080\r\n", "", "",
         "PROXY header from 127.0.0.8:"},
        {"v2 from a stranger", kStranger, v2(1, 0x11, kInetBlock), "", "", "PROXY header from 127.0.0.8:"},
        {"a stranger's plain request", kStranger, "", "origin body", "\t127.0.0.8:", ""},
    };
    int served = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool closed = false;
        std::string answer = talk(c.from, {c.preface + request()}, &closed);
        EXPECT_TRUE(closed);
        if (*c.answer) {
            EXPECT_THAT(answer, HasSubstr(c.answer));
        } else {
            EXPECT_EQ(answer, "");
        }
        if (std::string(c.answer) == "origin body") served++;
        if (*c.logged) {
            EXPECT_TRUE(proxy.waitForLog(c.logged));
        }
        EXPECT_EQ(origin.requestCount(), served) << "the origin hears only the requests that are served";
    }
    // A preface that trickles in, byte by byte, is read all the same.
    std::string preface = "PROXY TCP4 192.0.2.9 127.0.0.1 40003 8080\r\n";
    std::vector<std::string> pieces;
    for (char ch : preface) pieces.emplace_back(1, ch);
    pieces.push_back(request());
    bool closed = false;
    EXPECT_THAT(talk(kBalancer, pieces, &closed), HasSubstr("origin body"));

    std::string log = proxy.stopAndReadAccessLog();
    for (const Case& c : cases) {
        if (*c.client) {
            EXPECT_THAT(log, HasSubstr(c.client)) << c.name;
        }
    }
    EXPECT_THAT(log, HasSubstr("\t192.0.2.9:40003\t"));
}

TEST_F(ProxyProtocol, StatisticsListTheCarriedClient) {
    // A client of the balancer in the middle of its head stays connected.
    int held = connectTo(proxy.port(), "127.0.0.1", kBalancer);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(
        sendAll(held, "PROXY TCP4 198.51.100.4 127.0.0.1 4242 8080\r\nGET " + origin.url("/") + " HTTP/1.0\r\n"));
    std::string report;
    EXPECT_TRUE(waitFor([&] {
        report = exchange(proxy.port(), "GET http://marrowfen/stats HTTP/1.0\r\n\r\n");
        return report.find(",198.51.100.4:4242,") != std::string::npos;
    })) << report;
    close(held);
}

TEST(ProxyProtocolIdle, APrefaceWithNothingBehindItEndsAtTheIdleLimit) {
    ProxyServer proxy{config(" 'idleTimeOutSeconds' => '1',")};
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    // A whole preface and a part of one, side by side.
    std::vector<int> clients;
    for (const char* sent : {"PROXY TCP4 192.0.2.7 127.0.0.1 40000 8080\r\n", "PROXY TCP4 192.0.2.7 127.0"}) {
        int fd = connectTo(proxy.port(), "127.0.0.1", kBalancer);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, sent));
        clients.push_back(fd);
    }
    proxy.pingThenAdvanceClock(2s);
    for (int fd : clients) {
        std::string answer;
        readUpTo(fd, answer, SIZE_MAX, 20s);
        char byte;
        EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "the connection must not outlive the idle limit";
        EXPECT_EQ(answer, "");
        close(fd);
    }
}

}  // namespace
}  // namespace e2e
