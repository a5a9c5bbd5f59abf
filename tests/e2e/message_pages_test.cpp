// The proxy's own pages as a client receives them, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

const char kRefusal[] = "Don't use proxy for localhost, use the .pac config instead of manual proxy.";

std::string page(const std::string& middle) {
    return "HTTP/1.0 404 Error\r\nContent-Type: text/html\r\nPragma: no-cache\r\nCache-control: no-cache\r\n"
           "Connection: close\r\nAnon-Proxy: message\r\n\r\n<html><head><title>Error</title></head>"
           "<base href=\"http://front.example/mf/\"><body><link rel=stylesheet href='marrowfen.css' /><center>"
           "<table border=0><tr><td class=etd><img src='img/question.jpg' /></td><td class=etd><h2>" +
           std::string(kRefusal) + middle + "</center></body></html>";
}

struct PageCase {
    const char* name;
    std::string request;
    std::string page;
};
void PrintTo(const PageCase& tc, std::ostream* os) { *os << tc.name; }

const PageCase kPages[] = {
    // The URL from the request is escaped in the link and encoded in the
    // search link.
    {"Get", "GET http://127.0.0.1:80/a<b\"c HTTP/1.0\r\n\r\n",
     page("<p /><a href=\"http://www.google.com/search?q=cache%3ahttp%3a%2f%2f127%2e0%2e0%2e1%3a80%2fa%3cb%22c\">"
          "Search Google Cache</a></h2></td></table><br /><br />"
          "<a class=smallf href=\"http://127.0.0.1:80/a&lt;b&quot;c\">http://127.0.0.1:80/a&lt;b&quot;c</a><br />"
          "<table border=0><tr><td class=etd><font class=smallf><script language=javascript>\n\n"
          "var d=new Date(); document.writeln(d.toString());\n\n</script></font></td></table>\n")},
    // Not a GET: neither link.
    {"Connect", "CONNECT 127.0.0.1:443 HTTP/1.0\r\n\r\n", page("</h2></td></table><br /><br />")},
};

class MessagePageTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(MessagePageTest, IsLaidOutWithTheFrontEndAsItsBase) {
    ProxyServer proxy("<?php $config = array('ourUrl' => 'http://front.example/mf/'); ?>");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    EXPECT_EQ(exchange(proxy.port(), GetParam().request), GetParam().page);
}

INSTANTIATE_TEST_SUITE_P(Pages, MessagePageTest, ::testing::ValuesIn(kPages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
