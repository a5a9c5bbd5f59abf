// The proxy's own pages as a client receives them, byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <string>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

const char kRefusal[] = "Don't use proxy for localhost, use the .pac config instead of manual proxy.";

std::string page(const std::string& middle) {
    return "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\nPragma: no-cache\r\nCache-control: no-cache\r\n"
           "Connection: close\r\nAnon-Proxy: message\r\n\r\n<html><head><title>Error</title></head>"
           "<base href=\"http://front.example/mf/\"><body><link rel=stylesheet href='marrowfen.css' /><center>"
           "<table border=0><tr><td class=etd><img src='img/question.jpg' /></td><td class=etd><h2>" +
           std::string(kRefusal) + middle + "</center></body></html>";
}

// The name also becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
struct PageCase {
    const char* name;
    std::string request;
    std::string page;
};
// GoogleTest finds this by argument lookup; without it a failure would print the struct's raw
// bytes.
void PrintTo(const PageCase& tc, std::ostream* os) { *os << tc.name; }

const PageCase kPages[] = {
    // The URL from the request is escaped in the link; a refusal has no
    // search link.
    {"Get", "GET http://127.0.0.1:80/a<b\"c HTTP/1.0\r\n\r\n",
     page("</h2></td></table><br /><br />"
          "<a class=smallf href=\"http://127.0.0.1:80/a&lt;b&quot;c\">http://127.0.0.1:80/a&lt;b&quot;c</a><br />"
          "<table border=0><tr><td class=etd><font class=smallf><script language=javascript>\n\n"
          "var d=new Date(); document.writeln(d.toString());\n\n</script></font></td></table>\n")},
    // Not a GET: neither link.
    {"Connect", "CONNECT 127.0.0.1:443 HTTP/1.0\r\n\r\n", page("</h2></td></table><br /><br />")},
};

class MessagePageTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(MessagePageTest, IsLaidOutWithTheFrontEndAsItsBase) {
    // The configured URL is the base href that page() expects, so the two must be changed
    // together.
    ProxyServer proxy("<?php $config = array('ourUrl' => 'http://front.example/mf/'); ?>");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    EXPECT_EQ(exchange(proxy.port(), GetParam().request), GetParam().page);
}

INSTANTIATE_TEST_SUITE_P(Pages, MessagePageTest, ::testing::ValuesIn(kPages),
                         [](const auto& info) { return std::string(info.param.name); });

// Each page keeps its text; its status line says what went wrong, so that
// scripts and package tools tell an outage from a missing page.
TEST(MessagePages, StatusLineSaysWhatHappened) {
    StandInOrigin silent([](int fd) {
        char b;
        while (recv(fd, &b, 1, 0) > 0) {}
    });
    // A limit well past a slow answer of the machine's name server for the
    // unknown name; the silent origin's case moves the clock past it.
    ProxyServer proxy("<?php $c = array('timeOutSeconds' => '30'); ?>");
    proxy.addHost("known.test", "127.0.0.2");
    proxy.expectLog("Bad url: ");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    struct Case {
        const char* what;
        std::string request;
        const char* statusLine;
        const char* text;
        bool pastTheLimit = false;  // answered once the time limit has passed
    } cases[] = {
        {"name not found", "GET http://nohost.invalid/p HTTP/1.0\r\n\r\n", "HTTP/1.0 502 Bad Gateway\r\n",
         "Could not find: nohost.invalid"},
        {"connect refused", "GET http://127.0.0.2:" + std::to_string(freePort()) + "/p HTTP/1.0\r\n\r\n",
         "HTTP/1.0 502 Bad Gateway\r\n", "Could not connect<p />"},
        {"origin silent", "GET " + silent.url("/slow") + " HTTP/1.0\r\n\r\n", "HTTP/1.0 504 Gateway Timeout\r\n",
         "Timed out<p />", true},
        {"local address", "GET http://127.0.0.1:1/p HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden\r\n", kRefusal},
        {"bad url", "GET /relative HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n", "Bad url: /relative"},
    };
    for (const Case& c : cases) {
        auto answered = std::async(std::launch::async, [&] { return exchange(proxy.port(), c.request, 60s); });
        if (c.pastTheLimit) {
            EXPECT_TRUE(waitFor([&] { return silent.connectionCount() == 1; })) << c.what;
            proxy.advanceClock(31s);
        }
        std::string answer = answered.get();
        EXPECT_THAT(answer, ::testing::StartsWith(c.statusLine)) << c.what;
        EXPECT_THAT(answer, ::testing::HasSubstr(c.text)) << c.what;
    }
}

}  // namespace
}  // namespace e2e
