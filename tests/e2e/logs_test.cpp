// The daemon's two logs across starts, and the access-log line of a real exchange.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(Logs, StartEmptiesTheErrorLogAndAppendsToTheAccessLog) {
    ProxyServer proxy;
    proxy.writeCacheFile("marrowfen.log", "message of the previous run\n");
    proxy.writeCacheFile("access.log", "line of the previous run\n");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    ASSERT_EQ(proxy.stop(), 0) << proxy.serverStderr();

    EXPECT_THAT(proxy.errorLog(), Not(HasSubstr("previous run")));
    EXPECT_THAT(proxy.accessLog(), StartsWith("line of the previous run\n"));
}

}  // namespace
}  // namespace e2e
