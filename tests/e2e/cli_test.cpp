// The command line of the daemon, run as a user would run it.
#include <gtest/gtest.h>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

struct CliCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* stderrText;
};

class CliTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTest, ExitsWithTheExpectedStatusAndMessage) {
    const CliCase& tc = GetParam();
    ProxyServer proxy;
    CommandResult r = proxy.runBinary(tc.args);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.err, tc.stderrText);
}

INSTANTIATE_TEST_SUITE_P(
    Options, CliTest,
    ::testing::Values(CliCase{"Test", {"-test"}, 0, ""},
                      CliCase{"TestStopsBeforeAnUnknownOption", {"-test", "-bogus"}, 0, ""},
                      CliCase{"UnknownOption", {"-bogus"}, 1, "Unknown option: -bogus\n"},
                      CliCase{"OptionsAreCaseSensitive", {"-Run"}, 1, "Unknown option: -Run\n"},
                      CliCase{"UnknownOptionAfterAPort", {"9", "-x"}, 1, "Unknown option: -x\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, TestTouchesNoFile) {
    ProxyServer proxy;
    CommandResult r = proxy.runBinary({"-test"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fileExists(proxy.cacheDir() + "/marrowfen.log"));
    EXPECT_FALSE(fileExists(proxy.cacheDir() + "/data"));
}

}  // namespace
}  // namespace e2e
