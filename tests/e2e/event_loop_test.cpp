// The running daemon: start, listen, stop in order.
#include <gtest/gtest.h>

#include <signal.h>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

TEST(EventLoop, StartsOnTheBarePortAndStopsOnSigterm) {
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    EXPECT_TRUE(proxy.running());
    EXPECT_EQ(proxy.stop(), 0) << proxy.serverStderr();
}

}  // namespace
}  // namespace e2e
