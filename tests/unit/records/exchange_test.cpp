#include "records/exchange.h"

#include <gtest/gtest.h>

#include <string>

namespace marrowfen {

namespace {

// Longer than any text kept inside the string itself.
const std::string kLong(64, 'x');

// One exchange's worth of every kind of field, as a request fills them.
Exchange filledExchange() {
    Exchange e{};
    e.urlParts = UrlParts{kLong, kLong, 8080, kLong, kLong};
    for (std::string* text :
         {&e.method, &e.protocol, &e.credentials, &e.proxyConnection, &e.connectionNames, &e.authUser})
        *text = kLong;
    e.loginVerdicts = {{kLong, true}, {kLong, false}};
    e.status = 200;
    e.requestHead.contentLength = 5;
    e.framer = BodyFramer::length(5);
    e.bytesIn = e.bytesOut = 7;
    e.headMarks = 3;
    e.headStartTaken = true;
    e.targetAddr = ipv4Address(0x0200007f);
    e.targetPort = 80;
    return e;
}

TEST(ResetExchange, EverythingAsNewWhileTheTextsKeepTheirStorage) {
    Exchange e = filledExchange();
    const char* method = e.method.data();
    const char* path = e.urlParts.path.data();
    resetExchange(e);

    for (const std::string* text :
         {&e.urlParts.scheme, &e.urlParts.host, &e.urlParts.path, &e.urlParts.query, &e.method, &e.protocol,
          &e.credentials, &e.proxyConnection, &e.connectionNames, &e.authUser}) {
        EXPECT_TRUE(text->empty());
        EXPECT_GE(text->capacity(), kLong.size());
    }
    EXPECT_EQ(method, e.method.data());
    EXPECT_EQ(path, e.urlParts.path.data());
    EXPECT_TRUE(e.loginVerdicts.empty());
    EXPECT_GE(e.loginVerdicts.capacity(), 2u);

    Exchange fresh{};
    EXPECT_EQ(fresh.urlParts.port, e.urlParts.port);
    EXPECT_EQ(fresh.status, e.status);
    EXPECT_EQ(fresh.requestHead.contentLength, e.requestHead.contentLength);
    EXPECT_EQ(fresh.framer.kind(), e.framer.kind());
    EXPECT_EQ(fresh.bytesIn, e.bytesIn);
    EXPECT_EQ(fresh.bytesOut, e.bytesOut);
    EXPECT_EQ(fresh.headMarks, e.headMarks);
    EXPECT_EQ(fresh.headStartTaken, e.headStartTaken);
    EXPECT_TRUE(isUnset(e.targetAddr));
    EXPECT_EQ(0, e.targetPort);
}

}  // namespace

}  // namespace marrowfen
