// The command line of the daemon, run as a user would run it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

// Runs the daemon's binary with one command line after another and checks what a user sees: exit
// status, standard output and error, and which files appear in the cache directory. Tests that
// expect the command to end by itself go through runBinary, while those that need a live listener
// use start and then connect to the port. Tables of cases drive the parameterised tests for
// options, shutdown replies and configuration messages. Tests build their own ProxyServer and
// remove or rewrite its files before running the binary, since the result depends on what the
// binary finds there.
struct CliCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* stderrText;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const CliCase& tc, std::ostream* os) { *os << tc.name; }

class CliTest : public ::testing::TestWithParam<CliCase> {};

// Standard error is compared whole, so an extra line fails a case just as a missing one does.
TEST_P(CliTest, ExitsWithTheExpectedStatusAndMessage) {
    const CliCase& tc = GetParam();
    ProxyServer proxy;
    CommandResult r = proxy.runBinary(tc.args);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.err, tc.stderrText);
}

// Arguments are taken from left to right: "-test" ends the run before "-bogus" is looked at, while
// a port such as 9 does not, so the "-x" after it is still refused. The 20-digit port is past 2^64
// (about 1.8e19), so it overflows even a 64-bit parse. The names become part of the test names and
// must stay unique, made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Options, CliTest,
    ::testing::Values(CliCase{"Test", {"-test"}, 0, ""},
                      CliCase{"TestStopsBeforeAnUnknownOption", {"-test", "-bogus"}, 0, ""},
                      CliCase{"UnknownOption", {"-bogus"}, 1, "Unknown option: -bogus\n"},
                      CliCase{"OptionsAreCaseSensitive", {"-Run"}, 1, "Unknown option: -Run\n"},
                      CliCase{"UnknownOptionAfterAPort", {"9", "-x"}, 1, "Unknown option: -x\n"},
                      // Taken as it stood, 70000 would listen on 4464.
                      CliCase{"PortPast16Bits", {"70000"}, 1, "Bad port number: 70000\n"},
                      CliCase{
                          "PortBeyond64Bits", {"99999999999999999999"}, 1, "Bad port number: 99999999999999999999\n"},
                      CliCase{"PortWithTrailingText", {"80a"}, 1, "Bad port number: 80a\n"},
                      CliCase{"PortZero", {"0"}, 1, "Bad port number: 0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, HelpAndVersionAnswerAndTouchNoFile) {
    struct Case {
        const char* arg;
        // Pieces that must occur somewhere in standard output. "-test " keeps its trailing space
        // because "-test" alone would already be found inside "-testConfig".
        std::vector<std::string> shown;
    } cases[] = {
        {"-h", {"usage: marrowfen", "-run", "-shutdown", "-testConfig", "-test ", "port", "cache/"}},
        {"--help", {"usage: marrowfen", "--version"}},
        {"-v", {std::string("marrowfen ") + MARROWFEN_VERSION + "\n"}},
        {"--version", {std::string("marrowfen ") + MARROWFEN_VERSION + "\n"}},
    };
    for (const Case& c : cases) {
        ProxyServer proxy;
        // The unknown option that follows must not matter: status 0 and an empty standard error
        // show that help and version answer before reading further.
        CommandResult r = proxy.runBinary({c.arg, "-bogus"});
        EXPECT_EQ(r.status, 0) << c.arg;
        EXPECT_EQ(r.err, "") << c.arg;
        for (const std::string& text : c.shown) EXPECT_THAT(r.out, ::testing::HasSubstr(text)) << c.arg;
        EXPECT_FALSE(fileExists(proxy.cacheDir() + "/marrowfen.log")) << c.arg;
    }
}

TEST(Cli, TestTouchesNoFile) {
    ProxyServer proxy;
    CommandResult r = proxy.runBinary({"-test"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fileExists(proxy.cacheDir() + "/marrowfen.log"));
    // A real start creates data/ even when the interlock then stops it, so its absence shows that
    // "-test" ends earlier than that.
    EXPECT_FALSE(fileExists(proxy.cacheDir() + "/data"));
}

TEST(Cli, WithoutTheInterlockFileNothingStarts) {
    ProxyServer proxy;
    unlink((proxy.cacheDir() + "/startWanted.txt").c_str());
    int port = freePort();
    CommandResult r = proxy.runBinary({std::to_string(port)});
    // Being held back by the interlock counts as success, so the status cannot tell it from a
    // start; the message and the refused connection below do.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "someone is trying to start when we haven't been told to by the web server, 'touch "
              "cache/startWanted.txt' to force a start.\n");
    EXPECT_EQ(connectTo(port), -1);
    // Start-up got as far as the interlock: the cache directory is prepared.
    EXPECT_TRUE(fileExists(proxy.cacheDir() + "/data"));
}

TEST(Cli, MissingConfigurationEndsTheStart) {
    ProxyServer proxy;
    unlink((proxy.cacheDir() + "/config.php").c_str());
    proxy.expectLog("Cannot find config file: config.php, ");
    CommandResult r = proxy.runBinary({std::to_string(freePort())});
    EXPECT_EQ(r.status, 1);
    // The text ends at the comma because the system's error description follows it and is left out
    // of the comparison.
    EXPECT_NE(proxy.errorLog().find("Cannot find config file: config.php, "), std::string::npos);
}

TEST(Cli, ShutdownWithNothingListeningFails) {
    ProxyServer proxy;
    int port = freePort();
    CommandResult r = proxy.runBinary({"-shutdown", std::to_string(port)});
    EXPECT_EQ(r.status, 1);
    // The port number is part of the expected text, which shows that the argument after
    // "-shutdown" is the port really tried.
    EXPECT_NE(r.err.find("problem connecting to shutdown:Connection refused, port:" + std::to_string(port) + "\n"),
              std::string::npos)
        << r.err;
}

// What "-shutdown" makes of the answers of something listening on the port.
struct ShutdownReply {
    const char* name;
    const char* reply;
    int status;
    // Text looked for anywhere in standard error; when it is empty, standard error must be empty
    // too.
    const char* logged;
};
void PrintTo(const ShutdownReply& tc, std::ostream* os) { *os << tc.name; }

class ShutdownReplyTest : public ::testing::TestWithParam<ShutdownReply> {};

TEST_P(ShutdownReplyTest, OnlyAConfirmationCounts) {
    const ShutdownReply& tc = GetParam();
    // The listener has to be up before the command runs, because the command connects to its port
    // straight away.
    StandInOrigin listener(StandInOrigin::fixed(tc.reply), 1);
    ProxyServer proxy;
    CommandResult r = proxy.runBinary({"-shutdown", std::to_string(listener.port())});
    EXPECT_EQ(r.status, tc.status);
    // Fatal on failure, since the next line reads the first request and would run past the end of
    // an empty list.
    ASSERT_TRUE(listener.waitForRequests(1));
    EXPECT_EQ(listener.requests()[0], "GET http://marrowfen/shutdown HTTP/1.0\n\n");
    // The empty text needs its own branch: find returns 0 for an empty needle, so the search would
    // pass on any output.
    if (*tc.logged) {
        EXPECT_NE(r.err.find(tc.logged), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(fileExists(proxy.cacheDir() + "/marrowfen.log"));
}

// A 200 in the reply is not enough: "HTTP 200" is refused for its shape. The message quotes just
// the first line of the reply, so the body "no" of the 403 does not appear in it.
INSTANTIATE_TEST_SUITE_P(
    Replies, ShutdownReplyTest,
    ::testing::Values(ShutdownReply{"Confirmed", "HTTP/1.0 200 OK\r\n\r\nshutting down", 0, ""},
                      ShutdownReply{"Refused", "HTTP/1.0 403 Forbidden\r\n\r\nno", 1,
                                    "bad return from shutdown:HTTP/1.0 403 Forbidden\n"},
                      ShutdownReply{"TooShort", "HTTP 200", 1, "bad return from shutdown:HTTP 200\n"},
                      ShutdownReply{"ClosedWithoutAnswer", "", 1, "problem reading from shutdown command:"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, MissingWorkingDirectoryIsNamed) {
    ProxyServer proxy;
    std::filesystem::remove_all(proxy.cacheDir());
    CommandResult r = proxy.runBinary({std::to_string(freePort())});
    EXPECT_EQ(r.status, 1);
    // The expected path is made canonical because the message names the directory with symbolic
    // links resolved. The parent directory is used, as canonical fails on a path that no longer
    // exists.
    EXPECT_EQ(r.err, "No working directory " + std::filesystem::canonical(proxy.dir()).string() +
                         "/cache: create it and put config.php there\n");
    // With no cache directory to enter, the log must not land in the directory the command was
    // started from.
    EXPECT_FALSE(fileExists(proxy.dir() + "/marrowfen.log"));
}

TEST(Cli, StartSaysWhereItListens) {
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    std::string line = "listening on port " + std::to_string(proxy.port()) + ", working directory " +
                       std::filesystem::canonical(proxy.cacheDir()).string() + "\n";
    // Polled because the port can accept connections before the line has reached the test.
    // Equality also rules out any other output on standard error.
    EXPECT_TRUE(waitFor([&] { return proxy.serverStderr() == line; })) << proxy.serverStderr();
}

TEST(Cli, ListenAddressKeepsTheProxyPortOffTheOtherAddresses) {
    ProxyServer proxy("<?php $c = array('listenAddress' => '127.0.0.1'); ?>");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    int fd = connectTo(proxy.port(), "127.0.0.1");
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_EQ(connectTo(proxy.port(), "127.0.0.3"), -1);
}

TEST(Cli, ListenAddressMayBeIpv6) {
    if (!hasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    ProxyServer proxy("<?php $c = array('listenAddress' => '::1'); ?>");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    int fd = connectTo(proxy.port(), "::1");
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_EQ(connectTo(proxy.port(), "127.0.0.1"), -1) << "an IPv6 address holds IPv6 clients only";
}

TEST(Cli, BadListenAddressEndsTheStart) {
    ProxyServer proxy("<?php $c = array('listenAddress' => 'lan0'); ?>");
    // Two messages come from one bad value: the configuration reader rejects the setting, then the
    // start gives up because of it.
    proxy.expectLog("Not an address: listenAddress = lan0\n");
    proxy.expectLog("Cannot start server: bad listenAddress lan0\n");
    int port = freePort();
    CommandResult r = proxy.runBinary({std::to_string(port)});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr("Cannot start server: bad listenAddress lan0\n"));
    EXPECT_EQ(connectTo(port), -1);
}

TEST(Cli, FirstBarePortCountsAndLaterOnesAreIgnored) {
    ProxyServer proxy;
    ASSERT_TRUE(proxy.start({"1"})) << proxy.serverStderr();
    // Connecting to the harness's own port fails if the server took the extra "1" as its port.
    int fd = connectTo(proxy.port());
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

// -testConfig: every message on standard output; status 1 when there is any.
struct ConfigCase {
    const char* name;
    const char* config;  // null: no file
    // An empty list means a clean file: status 0 and nothing printed.
    std::vector<std::string> messages;
};
void PrintTo(const ConfigCase& tc, std::ostream* os) { *os << tc.name; }

class TestConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(TestConfigTest, PrintsEachMessageAndFailsOnAny) {
    const ConfigCase& tc = GetParam();
    ProxyServer proxy;
    if (tc.config)
        proxy.writeConfig(tc.config);
    else
        unlink((proxy.cacheDir() + "/config.php").c_str());

    CommandResult r = proxy.runBinary({"-testConfig"});

    EXPECT_EQ(r.status, tc.messages.empty() ? 0 : 1);
    // A search per message ignores order and lets unlisted messages pass;
    // TestConfigNamesValuesThatCannotWork checks an exact set.
    for (const auto& m : tc.messages) EXPECT_NE(r.out.find(m), std::string::npos) << m << " in:\n" << r.out;
    if (tc.messages.empty()) {
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fileExists(proxy.cacheDir() + "/marrowfen.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, TestConfigTest,
    ::testing::Values(
        ConfigCase{"NoFile", nullptr, {"Cannot find config file: config.php, No such file or directory\n"}},
        ConfigCase{"Clean", "<?php $c = array('port' => '3128', 'timeOutSeconds' => '30'); ?>", {}},
        ConfigCase{
            "BadSettings",
            "<?php $c = array('port' => '0', 'timeOutSeconds' => '2', 'dataTimeOutSeconds' => '1'); ?>",
            {"Time out is too small: 2\n", "Data time out is too small: 1\n", "Must have a valid port number\n"}},
        ConfigCase{"BadRules",
                   "<?php $c = array('access' => array("
                   "array(array('Colour', 'is', 'red'), 'Block', ''),"
                   "array(array('Url Regex', 'is', '(unclosed'), 'Block', '')"
                   ")); ?>",
                   {"Unknown condition type: Colour\n", "cannot compile regex: (unclosed\n"}},
        ConfigCase{"NewcomerMistakes",
                   "<?php $c = array('prot' => '3128', 'access' => array("
                   "array(array('Host', 'is', 'a.example'), 'Blok', ''),"
                   "array(array('Host', 'is', 'b.example'), 'Block')"
                   ")); ?>",
                   {"Unknown setting ignored: prot\n", "Unknown action: Blok\n",
                    "Rule 2 has 1 strings after its conditions instead of 2 (action, argument)\n"}},
        ConfigCase{
            "BadLoopbackTargets",
            "<?php $c = array('loopbackTargets' => "
            "'127.0.0.2, 127.0.0.0/33,10.0.0.0/8 , 127.1, 0.0.0.0/0, 127.0.0.1/8,,127.0.0.0/8'); ?>",
            {"Bad loopbackTargets entry ignored: 127.0.0.0/33\n", "Bad loopbackTargets entry ignored: 10.0.0.0/8\n",
             "Bad loopbackTargets entry ignored: 127.1\n", "Bad loopbackTargets entry ignored: 0.0.0.0/0\n",
             "Bad loopbackTargets entry ignored: 127.0.0.1/8\n"}},
        ConfigCase{"ApostropheInAComment",
                   "<?php\n// don't\n$c = array('port' => '3128'); ?>",
                   {"config.php line 2: a quote is never closed; keeping the last good configuration\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every message of the reader is a line of its own and names what is wrong.
TEST(Cli, TestConfigNamesValuesThatCannotWork) {
    // Five faulty values give seven messages, because the time range yields three: its first hour
    // 25 is bad, and so are both the hour and the minute of 26:70.
    ProxyServer proxy(
        "<?php $c = array('timeOutSeconds' => 'sixty', 'access' => array("
        "array(array('Time', 'is', '25:00-26:70'), 'Block', 'night'),"
        "array(array('User IP', 'is', '10.0.0'), 'Block', ''),"
        "array(array('Port', 'is', '80-'), 'Block', ''),"
        "array(array('Url Path', 'is', '/old'), 'Url Redirect', '')"
        ")); ?>");
    CommandResult r = proxy.runBinary({"-testConfig"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines;
    // There is no step in the loop header: the position moves past each line end at the bottom of
    // the body.
    for (size_t at = 0; at < r.out.size();) {
        size_t end = r.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "no line end after: " << r.out.substr(at);
        std::string line = r.out.substr(at, end - at);
        EXPECT_THAT(line, ::testing::MatchesRegex("[0-9a-f]{8}:.+")) << line;
        // Nine characters go: eight hex digits and the colon, so "0123abcd:Invalid ip: 10.0.0"
        // leaves "Invalid ip: 10.0.0".
        lines.push_back(line.substr(9));
        at = end + 1;
    }
    // Order is free, but a missing, extra or repeated message fails.
    EXPECT_THAT(lines,
                ::testing::UnorderedElementsAre("Not a number: timeOutSeconds = sixty", "Invalid hour: 25:00-26:70",
                                                "Invalid hour: 26:70", "Invalid minute: 26:70", "Invalid ip: 10.0.0",
                                                "Port range matches no port: 80-", "Url Redirect must have a target!"))
        << r.out;
}

// Both run beside a server: its log goes on where it was.
TEST(Cli, TestConfigAndShutdownLeaveTheRunningServersLogAlone) {
    // The too small time out is deliberate: it puts a line in the server's log, so a later command
    // that emptied or replaced the log would show up in the comparison.
    ProxyServer proxy("<?php $c = array('port' => '3128', 'timeOutSeconds' => '2'); ?>");
    proxy.expectLog("Time out is too small: 2\n");
    ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    // The line must be in the log before the snapshot is taken, or its late arrival would look
    // like a change made by the commands.
    ASSERT_TRUE(proxy.waitForLog("Time out is too small: 2\n"));
    std::string before = proxy.errorLog();

    CommandResult check = proxy.runBinary({"-testConfig"});
    EXPECT_EQ(check.status, 1);
    EXPECT_THAT(check.out, ::testing::HasSubstr("Time out is too small: 2\n"));
    int nobody = freePort();
    CommandResult stop = proxy.runBinary({"-shutdown", std::to_string(nobody)});
    EXPECT_EQ(stop.status, 1);
    EXPECT_THAT(stop.err, ::testing::HasSubstr("problem connecting to shutdown:Connection refused, port:" +
                                               std::to_string(nobody) + "\n"));
    EXPECT_EQ(proxy.errorLog(), before);
}

TEST(Cli, ShippedConfigurationIsClean) {
    ProxyServer proxy(readFile(std::string(MARROWFEN_SOURCE_DIR) + "/conf/config.php"));
    CommandResult r = proxy.runBinary({"-testConfig"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(Cli, ReadmeExampleConfigurationIsClean) {
    std::string readme = readFile(std::string(MARROWFEN_SOURCE_DIR) + "/README.md");
    size_t start = readme.find("```php\n");
    ASSERT_NE(start, std::string::npos);
    // Skips the seven characters of the opening fence with its line end; otherwise the next search
    // would find that same fence again. The first php block of the README is the one tested.
    start += 7;
    size_t end = readme.find("```", start);
    ASSERT_NE(end, std::string::npos);
    ProxyServer proxy(readme.substr(start, end - start));
    CommandResult r = proxy.runBinary({"-testConfig"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// Processes whose working directory is the given one.
std::vector<pid_t> processesIn(const std::string& dir) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        // Names that are not numbers, such as "self", become 0 and are skipped.
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        char cwd[4096];
        // readlink adds no terminating zero, hence the string built from its length. A process
        // that has ended meanwhile, or whose link may not be read, gives -1 and is passed over.
        // The link holds a resolved path, so dir must be spelt without symbolic links to match.
        ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (n > 0 && std::string(cwd, static_cast<size_t>(n)) == dir) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

TEST(Cli, RunDetachesAndTheParentExitsAtOnce) {
    ProxyServer proxy;
    int port = freePort();
    CommandResult r = proxy.runBinary({"-run", std::to_string(port)}, 10s);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timedOut);  // the child closed its standard output

    // The parent returns before the detached child has to be listening, so the port is polled.
    EXPECT_TRUE(waitFor([&] {
        int fd = connectTo(port);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }));
    // The status came from the parent, which is gone; the daemon's process id is found through the
    // cache directory it works in.
    std::vector<pid_t> daemons = processesIn(proxy.cacheDir());
    ASSERT_EQ(daemons.size(), 1u);
    kill(daemons[0], SIGTERM);
    EXPECT_TRUE(waitFor([&] { return processesIn(proxy.cacheDir()).empty(); }));
}

TEST(Cli, RunThenTestEndsBothProcesses) {
    ProxyServer proxy;
    CommandResult r = proxy.runBinary({"-run", "-test"}, 10s);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timedOut);
    // The parent's status says nothing about the child, so both directories are searched: the
    // child may still be where it was started or already in the cache directory.
    EXPECT_TRUE(waitFor([&] { return processesIn(proxy.cacheDir()).empty() && processesIn(proxy.dir()).empty(); }));
}

}  // namespace
}  // namespace e2e
