// Access rules and proxy login, written into config.php of the running daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <sstream>
#include <thread>

#include "e2e/support/harness.h"
#include "unit/access/scoped_time_zone.h"

namespace e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string base64(const std::string& plain) {
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// config.php with the given access block.
std::string withRules(const std::string& block) {
    return "<?php $config = array('timeOutSeconds' => '60', 'access' => array(" + block + ")); ?>";
}

// Sends one request from the given local address and reads until the proxy closes.
std::string requestFrom(int port, const std::string& bytes, const std::string& from = "") {
    return exchange(port, bytes, 30s, from);
}

std::string get(const std::string& url, const std::string& extraHeaders = "") {
    return "GET " + url + " HTTP/1.0\r\n" + extraHeaders + "\r\n";
}

class AccessRules : public ::testing::Test {
protected:
    StandInOrigin origin{StandInOrigin::fixed(httpResponse("origin body"))};
    ProxyServer proxy;

    void startWith(const std::string& block) {
        proxy.writeConfig(withRules(block));
        ASSERT_TRUE(proxy.start()) << proxy.serverStderr();
    }

    // A new configuration, dated later than the one in force so that the
    // next look at the file reads it, even one that caught the file half
    // written.
    void replaceRules(const std::string& block) {
        std::string path = proxy.dir() + "/cache/config.php";
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        proxy.writeConfig(withRules(block));
        time_t later = std::max(before.st_mtime, time(nullptr)) + 2;
        struct utimbuf times {
            later, later
        };
        ASSERT_EQ(utime(path.c_str(), &times), 0);
    }

    std::string fetch(const std::string& path, const std::string& headers = "", const std::string& from = "") {
        return requestFrom(proxy.port(), get(origin.url(path), headers), from);
    }
};

TEST_F(AccessRules, NewRulesTakeEffectWithoutARestart) {
    startWith("");
    EXPECT_THAT(fetch("/page"), HasSubstr("origin body"));
    replaceRules("array(array('Host', 'is', '" + origin.address() + "'), 'Block', 'Closed for today')");
    // The daemon looks at the file at most every five seconds.
    std::string answer;
    EXPECT_TRUE(waitFor(
        [&] {
            answer = fetch("/page");
            return answer.find("403 Access blocked") != std::string::npos;
        },
        20s))
        << answer;
    EXPECT_THAT(answer, HasSubstr("Closed for today"));
    EXPECT_EQ(proxy.errorLog().find("Could not open config"), std::string::npos);
}

TEST_F(AccessRules, BlockAllowAndRedirect) {
    startWith(
        "array(array('Url Path', 'is', '/old/'), 'Url Redirect', 'http://new.example/place'),"
        "array(array('Url Regex', 'is', '/secret[0-9]+$'), 'Block', 'No secrets'),"
        "array(array('Url Path', 'is', '/plain'), 'Block', ''),"
        "array(array('Url Path', 'is', '/'), 'Allow', '')");
    EXPECT_EQ(fetch("/old/x"), "HTTP/1.0 301\r\nLocation: http://new.example/place\r\nConnection: close\r\n\r\n");
    std::string blocked = fetch("/SECRET42");
    EXPECT_THAT(blocked, StartsWith("HTTP/1.0 403 Access blocked\r\n"));
    EXPECT_THAT(blocked, HasSubstr("No secrets"));
    EXPECT_THAT(fetch("/plain"), HasSubstr("Access blocked"));
    EXPECT_THAT(fetch("/secret42/more"), HasSubstr("origin body"));
    EXPECT_EQ(origin.requestCount(), 1);
}

TEST_F(AccessRules, UserIpPortAndAndChains) {
    StandInOrigin second{StandInOrigin::fixed(httpResponse("second body")), 3};
    startWith(
        "array(array('User IP', 'is', '127.0.0.66/31'), 'Block', 'Not from here'),"
        "array(array('Port', 'is', '" +
        std::to_string(second.port()) +
        "'), 'Block', 'Port closed'),"
        "array(array('Url Path', 'is', '/a/'), 'And..', ''),"
        "array(array('Host', 'is', '" +
        origin.address() + "'), 'Block', 'Chain')");
    EXPECT_THAT(fetch("/x", "", "127.0.0.67"), HasSubstr("Not from here"));
    EXPECT_THAT(fetch("/x", "", "127.0.0.68"), HasSubstr("origin body"));
    EXPECT_THAT(requestFrom(proxy.port(), get(second.url("/x"))), HasSubstr("Port closed"));
    EXPECT_THAT(fetch("/a/x"), HasSubstr("Chain"));
    EXPECT_THAT(fetch("/b/a"), HasSubstr("origin body"));
}

// One rule list, each case on a path of its own.
TEST_F(AccessRules, ChainsLabelsAndEachConditionType) {
    const std::string self = origin.address();
    proxy.expectLog("Condition type 3 cannot be tested");  // a Dest IP condition, which holds only with "is not"
    startWith(
        // A chain that fails at its end is passed over whole; the next rule is still tried.
        "array(array('Url Path', 'is', '/two/'), 'And', ''),"
        "array(array('Host', 'is', 'elsewhere.example'), 'Block', 'Never'),"
        "array(array('Url', 'is', 'two/x'), 'Block', 'After the chain'),"
        // Clients of 127.0.0.64/30 are staff, and staff pass the Block below.
        "array(array('User IP', 'is', '127.0.0.64/30'), 'Label', 'staff'),"
        "array(array('Label', 'is', 'staff'), 'Allow', ''),"
        "array(array('Url Path', 'is', '/staff-only'), 'Block', 'Staff only'),"
        "array(array('Url Path', 'is', '/not-here'), 'And', ''),"
        "array(array('Host', 'is not', '" +
        self +
        "'), 'Block', 'Not this host'),"
        "array(array('Url', 'is', '?q=stop'), 'Block', 'Query stopped'),"
        // The destination is unknown when the rules run: the test never holds.
        "array(array('Url Path', 'is', '/dest'), 'And', ''),"
        "array(array('Dest IP', 'is not', '0.0.0.0/0'), 'Block', 'Dest refused'),"
        // A loopback client has no hardware address.
        "array(array('Url Path', 'is', '/mac'), 'And', ''),"
        "array(array('Mac Address', 'is', '02:00:00:00:00:01'), 'Block', 'Mac matched'),"
        "array(array('Url Path', 'is', '/no-mac'), 'And', ''),"
        "array(array('Mac Address', 'is not', '02:00:00:00:00:01'), 'Block', 'No mac'),"
        // Built, never asked.
        "array(array('Url Path', 'is', '/'), 'No Proxy', ''),"
        "array(array('Url Path', 'is', '/'), 'Other Proxy', '127.0.0.9:1')");
    struct Case {
        const char* path;
        const char* from;
        const char* answer;
    } cases[] = {
        {"/two/x", "", "After the chain"}, {"/two/y", "", "origin body"},
        {"/staff-only", "", "Staff only"}, {"/staff-only", "127.0.0.65", "origin body"},
        {"/not-here", "", "origin body"},  {"/page?q=stop", "", "Query stopped"},
        {"/dest", "", "Dest refused"},     {"/mac", "", "origin body"},
        {"/no-mac", "", "No mac"},         {"/other", "", "origin body"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(fetch(c.path, "", c.from), HasSubstr(c.answer)) << c.path << " from " << c.from;
    }
    EXPECT_TRUE(proxy.waitForLog("Condition type 3 cannot be tested\n")) << proxy.errorLog();
}

TEST_F(AccessRules, NoCacheKeepsTheResponseOutOfTheCache) {
    StandInOrigin cacheable{StandInOrigin::fixed(httpResponse("cacheable", "HTTP/1.1 200 OK",
                                                              "Cache-Control: max-age=3600\r\n"
                                                              "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
                                                              "Expires: Thu, 01 Jan 2099 00:00:00 GMT\r\n")),
                            4};
    startWith("array(array('Url Path', 'is', '/live'), 'No cache', '')");
    for (int i = 0; i < 2; i++)
        EXPECT_THAT(requestFrom(proxy.port(), get(cacheable.url("/live"))), HasSubstr("cacheable"));
    EXPECT_EQ(cacheable.requestCount(), 2);
    // The same response elsewhere is stored and served again without the origin.
    for (int i = 0; i < 2; i++)
        EXPECT_THAT(requestFrom(proxy.port(), get(cacheable.url("/kept"))), HasSubstr("cacheable"));
    EXPECT_EQ(cacheable.requestCount(), 3);
    // Once a rule keeps it out, the stored copy is neither served nor
    // revalidated: the request goes to the origin as the client sent it.
    replaceRules("array(array('Url Path', 'is', '/kept'), 'No cache', '')");
    EXPECT_TRUE(waitFor(
        [&] {
            EXPECT_THAT(requestFrom(proxy.port(), get(cacheable.url("/kept"))), HasSubstr("cacheable"));
            return cacheable.requestCount() > 3;
        },
        20s));
    EXPECT_THAT(cacheable.requests().back(), Not(HasSubstr("If-Modified-Since")));
}

TEST_F(AccessRules, PortsOfUrlsWithoutOne) {
    startWith(
        "array(array('Port', 'is', '443'), 'Block', 'No tunnels'),"
        "array(array('Port', 'is', '80'), 'Block', 'No plain port')");
    std::string answer = requestFrom(proxy.port(), "CONNECT " + origin.address() + ":443 HTTP/1.0\r\n\r\n");
    EXPECT_THAT(answer, HasSubstr("No tunnels"));
    EXPECT_THAT(requestFrom(proxy.port(), get("https://" + origin.address() + "/x")), HasSubstr("No tunnels"));
    EXPECT_THAT(requestFrom(proxy.port(), get("http://" + origin.address() + "/x")), HasSubstr("No plain port"));
    EXPECT_THAT(fetch("/x"), HasSubstr("origin body"));
}

// The daemon runs in a time zone chosen so that its local time is near noon:
// the windows below never touch midnight whenever the test runs.
// Rules see one spelling per host: the numeric forms the address conversion
// reads, a trailing dot and letter case name the same host.
TEST_F(AccessRules, EverySpellingOfAHostMeetsItsRules) {
    ASSERT_EQ(origin.address(), "127.0.0.2");
    proxy.addHost("shop.test", origin.address());
    const std::string port = ":" + std::to_string(origin.port());
    startWith(
        "array(array('Host', 'is', '127.0.0.2'), 'And', ''),"
        "array(array('Url Path', 'is', '/numeric'), 'Block', 'Numeric host'),"
        "array(array('Host', 'is', 'shop.test'), 'Block', 'Named host'),"
        "array(array('Url', 'is', 'http://127.0.0.2" +
        port + "/text'), 'Block', 'Url text')");
    const struct {
        std::string host;
        std::string path;
        std::string answer;
    } cases[] = {
        {"127.0.0.2", "/numeric", "Numeric host"},
        {"127.000.000.002", "/numeric", "Numeric host"},
        {"0x7f000002", "/numeric", "Numeric host"},
        {"0X7F000002", "/numeric", "Numeric host"},
        {"2130706434", "/numeric", "Numeric host"},
        {"127.0.2", "/numeric", "Numeric host"},
        {"0177.0.0.02", "/numeric", "Numeric host"},
        {"127.0.0.2.", "/numeric", "Numeric host"},
        {"0x7f000002", "/text", "Url text"},
        {"shop.test", "/named", "Named host"},
        {"SHOP.Test.", "/named", "Named host"},
        {"shop.test.", "/numeric", "Named host"},  // a name is not turned into its address
        {"0x7f000001", "/x", "Don't use proxy for localhost"},
        {"127.1", "/x", "Don't use proxy for localhost"},
        {"127.0.0.2", "/open", "origin body"},
    };
    int fetched = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.host + row.path);
        if (row.answer == "origin body") fetched++;
        EXPECT_THAT(requestFrom(proxy.port(), get("http://" + row.host + port + row.path)), HasSubstr(row.answer));
    }
    EXPECT_EQ(origin.requestCount(), fetched);
}

class ClockRules : public AccessRules {
protected:
    marrowfen::ScopedTimeZone zone{noonZone()};
    struct tm local {};

    // POSIX zones count hours west of Greenwich.
    static std::string noonZone() {
        time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        return "TST" + std::to_string(utc.tm_hour - 12);
    }
    void SetUp() override {
        time_t now = time(nullptr);
        localtime_r(&now, &local);
    }
    std::string hours(int from, int to) {
        return std::to_string(local.tm_hour + from) + ":00-" + std::to_string(local.tm_hour + to) + ":00";
    }
};

TEST_F(ClockRules, TimeOfDayAndWeekday) {
    static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    std::string today = kDays[local.tm_wday];
    std::string tomorrow = kDays[(local.tm_wday + 1) % 7];
    startWith(
        "array(array('Url Path', 'is', '/now'), 'And', ''),"
        "array(array('Time', 'is', '" +
        hours(-2, 2) +
        "'), 'And', ''),"
        "array(array('Day of Week', 'is', '" +
        today +
        "'), 'Block', 'Not now'),"
        "array(array('Url Path', 'is', '/later'), 'And', ''),"
        "array(array('Time', 'is', '" +
        hours(4, 6) +
        "'), 'Block', 'Not later'),"
        "array(array('Url Path', 'is', '/tomorrow'), 'And', ''),"
        "array(array('Day of Week', 'is', '" +
        tomorrow +
        "'), 'Block', 'Not tomorrow'),"
        "array(array('Url Path', 'is', '/except-today'), 'And', ''),"
        "array(array('Day of Week', 'is not', '" +
        today +
        "'), 'Block', 'Not today'),"
        // Windows across midnight: one that takes in noon, one that leaves it out.
        "array(array('Url Path', 'is', '/overnight-long'), 'And', ''),"
        "array(array('Time', 'is', '" +
        hours(-1, -2) +
        "'), 'Block', 'Not overnight'),"
        "array(array('Url Path', 'is', '/overnight-short'), 'And', ''),"
        "array(array('Time', 'is', '" +
        hours(2, -1) + "'), 'Block', 'Not at night')");
    EXPECT_THAT(fetch("/now"), HasSubstr("Not now"));
    EXPECT_THAT(fetch("/later"), HasSubstr("origin body"));
    EXPECT_THAT(fetch("/tomorrow"), HasSubstr("origin body"));
    EXPECT_THAT(fetch("/except-today"), HasSubstr("origin body"));
    EXPECT_THAT(fetch("/overnight-long"), HasSubstr("Not overnight"));
    EXPECT_THAT(fetch("/overnight-short"), HasSubstr("origin body"));
}

class ProxyLogin : public AccessRules {
protected:
    std::string script;

    void SetUp() override {
        // Accepts one user, whose name has a quote, a blank and a semicolon.
        script = proxy.dir() + "/check-login";
        writeFile(script,
                  "#!/bin/sh\n"
                  "echo run >> runs.txt\n"
                  "echo \"checked $# words\"\n"
                  "[ -f slow ] && sleep 5\n"
                  "[ -f listfds ] && ls -l /proc/$$/fd > fds.txt\n"
                  "[ -f stuck ] && echo $$ > stuck.pid && exec sleep 120\n"
                  "[ \"$#\" = 2 ] && [ \"$1\" = \"o'b r;x\" ] && [ \"$2\" = 'pass word' ]\n");
        chmod(script.c_str(), 0700);
        proxy.expectLog("Auth command error: checked 2 words");  // what the command prints
        startWith("array(array('User Auth', 'is not', '" + script + " %s %s'), 'Block', 'Ask the office')");
    }
    int runs() {
        std::string text = proxy.cacheFile("runs.txt");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(ProxyLogin, BrowserIsAskedForALoginThatTheCommandChecks) {
    std::string challenge = fetch("/x");
    EXPECT_THAT(challenge, StartsWith("HTTP/1.0 407 Proxy login required\r\n"
                                      "Proxy-Authenticate: Basic realm=\"Please login to the proxy\"\r\n"));
    EXPECT_THAT(challenge, HasSubstr("Ask the office"));
    EXPECT_EQ(runs(), 0);

    std::string good = "Proxy-Authorization: Basic " + base64("o'b r;x:pass word") + "\r\n";
    EXPECT_THAT(fetch("/x", good), HasSubstr("origin body"));
    EXPECT_THAT(fetch("/y", good), HasSubstr("origin body"));
    EXPECT_EQ(runs(), 1);  // the second request used the remembered login
    EXPECT_TRUE(proxy.waitForLog("Auth command error: checked 2 words\n")) << proxy.errorLog();
    EXPECT_FALSE(fileExists(proxy.cacheDir() + "/authCmd.log"));

    std::string wrong = "Proxy-Authorization: Basic " + base64("o'b r;x:guess") + "\r\n";
    EXPECT_THAT(fetch("/x", wrong), StartsWith("HTTP/1.0 407 "));
    EXPECT_EQ(origin.requestCount(), 2);
    EXPECT_FALSE(fileExists(proxy.cacheDir() + "/authCmd.log"));
    EXPECT_THAT(proxy.errorLog(), Not(HasSubstr("pass word")));
    EXPECT_THAT(proxy.errorLog(), Not(HasSubstr("guess")));
}

// A request body sent with the head waits with it for the login command,
// and goes to the origin behind the request it belongs to.
TEST_F(ProxyLogin, BodyWaitsWithItsHeadForTheLogin) {
    std::string good = "Proxy-Authorization: Basic " + base64("o'b r;x:pass word") + "\r\n";
    std::string post = "POST " + origin.url("/form") + " HTTP/1.0\r\n" + good + "Content-Length: 5\r\n\r\nhello";
    EXPECT_THAT(requestFrom(proxy.port(), post), HasSubstr("origin body"));
    ASSERT_EQ(origin.requestCount(), 1);
    std::string seen = origin.requests()[0];
    EXPECT_THAT(seen, StartsWith("POST /form HTTP/1.0\r\n"));
    EXPECT_THAT(seen, EndsWith("\r\n\r\nhello"));
    EXPECT_TRUE(proxy.waitForLog("Auth command error: checked 2 words\n")) << proxy.errorLog();
}

TEST_F(ProxyLogin, AccessLogShowsTheGivenNameButNeverThePassword) {
    fetch("/good", "Proxy-Authorization: Basic " + base64("o'b r;x:pass word") + "\r\n");
    fetch("/wrong", "Proxy-Authorization: Basic " + base64("mallory:guess") + "\r\n");
    fetch("/none");
    std::string log = proxy.stopAndReadAccessLog();
    for (const auto& [path, user] : {std::pair{"/good", "o'b r;x"}, {"/wrong", "mallory"}, {"/none", ""}}) {
        SCOPED_TRACE(path);
        size_t end = log.find(origin.url(path));
        ASSERT_NE(end, std::string::npos) << log;
        std::string line = log.substr(log.rfind('\n', end) + 1, end - log.rfind('\n', end) - 1);
        std::vector<std::string> fields;
        for (size_t from = 0, tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.push_back(line.substr(from, tab - from));
        ASSERT_GE(fields.size(), 4u) << line;
        EXPECT_EQ(fields[3], user) << line;
    }
    EXPECT_THAT(log, Not(HasSubstr("pass word")));
    EXPECT_THAT(log, Not(HasSubstr("guess")));
}

// A login command that takes seconds holds up the requests that wait for it,
// and nothing else.
TEST_F(ProxyLogin, SlowCommandHoldsUpOnlyTheRequestsThatNeedIt) {
    proxy.writeCacheFile("slow", "");  // the command sleeps 5 s
    std::string good = "Proxy-Authorization: Basic " + base64("o'b r;x:pass word") + "\r\n";
    std::atomic<int> answered{0};
    std::string first, second;
    std::thread login([&] {
        first = fetch("/x", good);
        answered++;
    });
    ASSERT_TRUE(waitFor([&] { return runs() == 1; })) << proxy.errorLog();
    // A second request with the same login waits for the same run.
    std::thread sameLogin([&] {
        second = fetch("/y", good);
        answered++;
    });

    // Meanwhile the loop serves everybody else at once. The fastest of three
    // tells: a blocked loop would hold each of them for seconds.
    auto fastest = Millis::max();
    for (int i = 0; i < 3; i++) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_THAT(requestFrom(proxy.port(), get("http://marrowfen/ping")), HasSubstr("pinged"));
        fastest = std::min(fastest, std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start));
    }
    EXPECT_LT(fastest, 100ms);
    EXPECT_EQ(answered.load(), 0) << "the login requests did not wait for the command";

    login.join();
    sameLogin.join();
    EXPECT_THAT(first, HasSubstr("origin body"));
    EXPECT_THAT(second, HasSubstr("origin body"));
    EXPECT_EQ(runs(), 1);
    EXPECT_TRUE(proxy.running());
}

// A command that never ends is killed at 30 s, even when no other traffic
// wakes the loop, and the request is refused.
TEST_F(ProxyLogin, CommandPastThirtySecondsIsKilledAndRefused) {
    proxy.writeCacheFile("stuck", "");
    std::string good = "Proxy-Authorization: Basic " + base64("o'b r;x:pass word") + "\r\n";
    std::string answer;
    std::atomic<bool> answered{false};
    std::thread login([&] {
        answer = exchange(proxy.port(), get(origin.url("/x"), good), 60s);
        answered = true;
    });
    ASSERT_TRUE(waitFor([&] { return !proxy.cacheFile("stuck.pid").empty(); }));
    pid_t command = static_cast<pid_t>(std::stol(proxy.cacheFile("stuck.pid")));
    // Short of the limit: the ping's answer comes after the loop has seen the time.
    proxy.advanceClock(29s);
    EXPECT_THAT(requestFrom(proxy.port(), get("http://marrowfen/ping")), HasSubstr("pinged"));
    EXPECT_FALSE(answered) << answer;
    EXPECT_EQ(kill(command, 0), 0) << "killed before its limit";
    // Past it, with nothing else to wake the loop.
    proxy.advanceClock(2s);
    login.join();
    EXPECT_THAT(answer, StartsWith("HTTP/1.0 407"));
    EXPECT_TRUE(waitFor([&] { return kill(command, 0) != 0; })) << "the command still runs";
    unlink((proxy.cacheDir() + "/stuck").c_str());
    EXPECT_THAT(fetch("/y", good), HasSubstr("origin body"));  // nothing was cached
    EXPECT_EQ(runs(), 2);
}

// The command runs beside the loop's sockets and must hold none of them: a
// client or upstream socket it kept would stay open for the peer after the
// server closed it.
TEST_F(ProxyLogin, CommandHoldsNoneOfTheServersDescriptors) {
    std::string good = "Proxy-Authorization: Basic " + base64("o'b r;x:pass word") + "\r\n";
    ASSERT_THAT(fetch("/warm", good), HasSubstr("origin body"));  // the origin's connection may stay open
    proxy.writeCacheFile("listfds", "");
    std::string other = "Proxy-Authorization: Basic " + base64("someone:else") + "\r\n";
    EXPECT_THAT(fetch("/x", other), StartsWith("HTTP/1.0 407"));
    std::string fds = proxy.cacheFile("fds.txt");
    ASSERT_THAT(fds, HasSubstr("authCmd.log")) << "the listing did not run";
    EXPECT_THAT(fds, Not(HasSubstr("socket:")));
    EXPECT_THAT(fds, Not(HasSubstr("anon_inode:")));
    EXPECT_THAT(fds, Not(HasSubstr("pipe:")));
}

TEST_F(ProxyLogin, MalformedCredentialsGetTheLoginPage) {
    for (const std::string& credentials :
         {std::string("not*base64"), base64("no colon"), std::string(6000, 'A'), base64(std::string("a\0b:c", 5))}) {
        std::string answer = fetch("/x", "Proxy-Authorization: Basic " + credentials + "\r\n");
        EXPECT_THAT(answer, StartsWith("HTTP/1.0 407 ")) << credentials.substr(0, 30);
    }
    // A NUL byte in the head is refused before the login is looked at.
    proxy.expectLog("Bad request: NUL in the head");
    std::string withNul = base64("o'b r;x:pass word").insert(4, 1, '\0');
    EXPECT_THAT(fetch("/x", "Proxy-Authorization: Basic " + withNul + "\r\n"), StartsWith("HTTP/1.0 400 "));
    EXPECT_TRUE(proxy.running());
    EXPECT_EQ(origin.requestCount(), 0);
    EXPECT_TRUE(proxy.waitForLog("illegal character in stream, *,*,*,?\n")) << proxy.errorLog();
    EXPECT_THAT(proxy.errorLog(), Not(HasSubstr("n,o,t")));
}

// A login command that notes each run (wall-clock nanoseconds and the user)
// and the password it got, and knows one login, alice:secret. While the file
// "slow" exists, mallory's guesses take seconds each.
class Logins : public ::testing::Test {
protected:
    StandInOrigin origin{StandInOrigin::fixed(httpResponse("origin body"))};
    std::unique_ptr<ProxyServer> proxy;

    // A fresh daemon with these rules, CMD standing for the command.
    void startWith(std::string rules, const std::string& expectedLog = "") {
        proxy = std::make_unique<ProxyServer>();
        if (!expectedLog.empty()) proxy->expectLog(expectedLog);
        proxy->addHost("origin.test", origin.address());
        std::string script = proxy->dir() + "/check-login";
        writeFile(script,
                  "#!/bin/sh\n"
                  "echo \"$(date +%s%N) $1\" >> runs.txt\n"
                  "printf '%s' \"$2\" > password.txt\n"
                  "[ -f slow ] && [ \"$1\" = mallory ] && sleep 3\n"
                  "[ \"$1\" = alice ] && [ \"$2\" = secret ]\n");
        chmod(script.c_str(), 0700);
        for (size_t at; (at = rules.find("CMD")) != std::string::npos;) rules.replace(at, 3, script + " %s %s");
        proxy->writeConfig(withRules(rules));
        ASSERT_TRUE(proxy->start()) << proxy->serverStderr();
    }

    struct Run {
        int64_t ns;
        std::string user;
    };
    std::vector<Run> runs() {
        std::vector<Run> all;
        std::istringstream in(proxy->cacheFile("runs.txt"));
        for (std::string line; std::getline(in, line);) {
            size_t blank = line.find(' ');
            if (blank == std::string::npos) continue;
            all.push_back({std::stoll(line.substr(0, blank)), line.substr(blank + 1)});
        }
        return all;
    }
    static int64_t wallNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    std::string fetch(const std::string& login, const std::string& from = "") {
        std::string header = login.empty() ? "" : "Proxy-Authorization: Basic " + base64(login) + "\r\n";
        return requestFrom(proxy->port(), get(origin.url("/x"), header), from);
    }

    // A SOCKS 5 client that logs in: the server's login reply, and with a
    // passed login what came back for a GET through the tunnel.
    struct SocksAnswer {
        std::string login;
        std::string response;
    };
    SocksAnswer socksLogin(const std::string& user, const std::string& password) {
        SocksAnswer answer;
        int fd = connectTo(proxy->port());
        if (fd < 0) return answer;
        sendAll(fd, bytes({5, 1, 2}));
        EXPECT_EQ(readBytes(fd, 2), bytes({5, 2}));
        sendAll(fd, bytes({1, static_cast<int>(user.size())}) + user + bytes({static_cast<int>(password.size())}) +
                        password);
        answer.login = readBytes(fd, 2);
        if (answer.login == bytes({1, 0})) {
            sendAll(fd, bytes({5, 1, 0, 1, 127, 0, 0, 2}) + port16(origin.port()) + "GET /s HTTP/1.0\r\n\r\n");
            EXPECT_EQ(readBytes(fd, 2), bytes({5, 0}));
            readBytes(fd, 8);
            readUpTo(fd, answer.response, SIZE_MAX, 5s);
        } else {
            EXPECT_EQ(readBytes(fd, 1), "") << "the connection stays open after a refused login";
        }
        close(fd);
        return answer;
    }
};

TEST_F(Logins, SocksClientsLogInOrAreRefused) {
    startWith("array(array('User Auth', 'is not', 'CMD'), 'Block', 'Login please')");
    std::string via = "127.0.0.1:" + std::to_string(proxy->port());
    std::string byAddress = origin.url("/s");
    std::string byName = "http://origin.test:" + std::to_string(origin.port()) + "/s";
    struct Case {
        const char* option;
        const std::string& url;
        const char* login;  // null: none given
        bool reaches;
    } cases[] = {
        {"--socks5", byAddress, "alice:secret", true},
        {"--socks5-hostname", byName, "alice:secret", true},  // the remembered login
        {"--socks5", byAddress, "alice:wrong", false},
        {"--socks5-hostname", byName, "alice:wrong", false},
        {"--socks5", byAddress, nullptr, false},
        {"--socks5-hostname", byName, nullptr, false},
        {"--socks4", byAddress, nullptr, false},
        {"--socks4a", byName, nullptr, false},
    };
    int reached = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + (c.login ? c.login : "no login"));
        std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "20", c.option, via};
        if (c.login) argv.insert(argv.end(), {"--proxy-user", c.login});
        argv.push_back(c.url);
        CommandResult r = runCommand(argv);
        if (c.reaches) {
            EXPECT_EQ(r.out, "origin body") << r.err;
            reached++;
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.status, 0);
        }
        EXPECT_EQ(origin.requestCount(), reached);
    }
    // Once for the right login, once for each wrong one.
    EXPECT_EQ(runs().size(), 3u);
    std::string log = proxy->stopAndReadAccessLog();
    std::istringstream lines(log);
    int alice = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("socks://") != std::string::npos && line.find("\talice\t") != std::string::npos) alice++;
    }
    EXPECT_GE(alice, 2) << log;
    EXPECT_THAT(log, Not(HasSubstr("secret")));
}

// Raw bytes: what cannot carry a password gets its version's failure reply;
// a login that cannot be checked is refused without the command.
TEST_F(Logins, SocksMessagesWithoutAUsableLogin) {
    startWith("array(array('User Auth', 'is not', 'CMD'), 'Block', '')");
    const std::string target = port16(origin.port());
    const std::string addr = bytes({127, 0, 0, 2});
    const std::string refused5 = bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
    const std::string refused4 = bytes({0, 0x5B, 0, 0, 0, 0, 0, 0});
    auto login = [](const std::string& user, const std::string& password) {
        return bytes({5, 1, 2, 1, static_cast<int>(user.size())}) + user + bytes({static_cast<int>(password.size())}) +
               password;
    };
    struct Case {
        const char* what;
        std::string sent;
        std::string answer;  // then the connection closes
        size_t runs;         // of the command, in all so far
    } cases[] = {
        {"SOCKS 4", bytes({4, 1}) + target + addr + std::string("user\0", 5), refused4, 0},
        {"SOCKS 4a", bytes({4, 1}) + target + bytes({0, 0, 0, 1}) + std::string("user\0origin.test\0", 17), refused4,
         0},
        {"SOCKS 5 without a login", bytes({5, 1, 0, 5, 1, 0, 1}) + addr + target, bytes({5, 0}) + refused5, 0},
        {"SOCKS 5 by name without a login", bytes({5, 1, 0, 5, 1, 0, 3, 11}) + "origin.test" + target,
         bytes({5, 0}) + refused5, 0},
        {"login of another version", bytes({5, 1, 2, 5, 5}) + "alice" + bytes({6}) + "secret", bytes({5, 2, 1, 1}), 0},
        {"a colon in the name", login("alice:x", "secret"), bytes({5, 2, 1, 1}), 0},
        {"a name like an option", login("-alice", "secret"), bytes({5, 2, 1, 1}), 0},
        {"a control byte in the name", login("al\x01ice", "secret"), bytes({5, 2, 1, 1}), 0},
        {"a NUL in the password", login("alice", std::string("sec\0ret", 7)), bytes({5, 2, 1, 1}), 0},
        {"a wrong password", login("alice", std::string(255, 'p')), bytes({5, 2, 1, 1}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connectTo(proxy->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.sent));
        EXPECT_EQ(readBytes(fd, c.answer.size()), c.answer);
        EXPECT_EQ(readBytes(fd, 1), "");
        close(fd);
        EXPECT_EQ(runs().size(), c.runs);
    }
    EXPECT_EQ(origin.connectionCount(), 0);
}

// Every rule pass of a request takes the command's one answer, and a refusal
// is answered as soon as the command has ended.
TEST_F(Logins, OneRunPerLoginAndAlwaysAnAnswer) {
    const std::string chain =
        "array(array('User Auth', 'is not', 'CMD'), 'And', ''),"
        "array(array('Host', 'is', '127.0.0.2'), 'Block', 'Chain')";
    const std::string label =
        "array(array('User Auth', 'is not', 'CMD'), 'Label', 'out'),"
        "array(array('Label', 'is', 'out'), 'Block', 'Labelled')";
    struct Case {
        const std::string& rules;
        const char* password;
        bool socks;
        const char* answer;  // HTTP: start of the answer
    } cases[] = {
        {chain, "wrong", false, "HTTP/1.0 403 "}, {chain, "secret", false, "HTTP/1.1 200 "},
        {label, "wrong", false, "HTTP/1.0 407 "}, {label, "secret", false, "HTTP/1.1 200 "},
        {chain, "wrong", true, nullptr},          {chain, "secret", true, nullptr},
        {label, "wrong", true, nullptr},          {label, "secret", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(&c.rules == &chain ? "chain" : "label") + (c.socks ? " socks " : " http ") +
                     c.password);
        // Reported, and used as written.
        startWith(c.rules, "Must pick 'Block'+'is not' when using the 'user auth' command");
        bool right = std::string(c.password) == "secret";
        if (c.socks) {
            SocksAnswer answer = socksLogin("alice", c.password);
            EXPECT_EQ(answer.login, right ? bytes({1, 0}) : bytes({1, 1}));
            EXPECT_EQ(answer.response.find("origin body") != std::string::npos, right) << answer.response;
        } else {
            EXPECT_THAT(fetch(std::string("alice:") + c.password), StartsWith(c.answer));
        }
        ASSERT_EQ(proxy->stop(), 0);
        EXPECT_EQ(runs().size(), 1u);
        proxy.reset();
    }
    EXPECT_EQ(origin.requestCount(), 4);
}

// Twenty slow guesses from one machine leave room for another machine's
// login, which waits only for its own command.
TEST_F(Logins, GuessesDoNotHoldUpAnotherMachinesLogin) {
    startWith("array(array('User Auth', 'is not', 'CMD'), 'Block', '')");
    proxy->writeCacheFile("slow", "");
    std::atomic<int> answered{0};
    std::vector<std::thread> guesses;
    for (int i = 0; i < 20; i++) {
        guesses.emplace_back([this, i, &answered] {
            fetch("mallory:guess" + std::to_string(i));
            answered++;
        });
    }
    ASSERT_TRUE(waitFor([&] { return runs().size() >= 4; }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(fetch("alice:secret", "127.0.0.70"), HasSubstr("origin body"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(answered.load(), 0);
    // One address holds at most half of the eight commands at a time.
    std::vector<Run> started = runs();
    EXPECT_EQ(std::count_if(started.begin(), started.end(), [](const Run& r) { return r.user == "mallory"; }), 4);
    ASSERT_EQ(proxy->stop(), 0);
    for (std::thread& t : guesses) t.join();
}

// After ten failures within a minute an address waits before its command
// runs; another address does not, and its success lifts nothing.
TEST_F(Logins, AfterTenFailuresTheAddressWaits) {
    startWith("array(array('User Auth', 'is not', 'CMD'), 'Block', '')");
    for (int i = 0; i < 10; i++) EXPECT_THAT(fetch("alice:guess" + std::to_string(i)), StartsWith("HTTP/1.0 407 "));
    int64_t sent = wallNs();
    EXPECT_THAT(fetch("alice:secret", "127.0.0.71"), HasSubstr("origin body"));
    ASSERT_EQ(runs().size(), 11u);
    EXPECT_LT(runs().back().ns - sent, 900'000'000) << "another address was slowed";

    sent = wallNs();
    EXPECT_THAT(fetch("alice:guess10"), StartsWith("HTTP/1.0 407 "));
    ASSERT_EQ(runs().size(), 12u);
    EXPECT_GE(runs().back().ns - sent, 950'000'000) << "the eleventh failure's command ran at once";
}

TEST_F(Logins, NamesAndPasswordsTheCommandMustNotSeeAreRefused) {
    startWith("array(array('User Auth', 'is not', 'CMD'), 'Block', '')");
    for (const std::string& login :
         {std::string("-alice:secret"), std::string("--help:x"), std::string("al\x01ice:secret"),
          std::string("alice\x7f:secret"), std::string("alice:se\0cret", 13), std::string(512, 'u') + ":secret",
          "alice:" + std::string(1025, 'p')}) {
        EXPECT_THAT(fetch(login), StartsWith("HTTP/1.0 407 ")) << login.substr(0, 20);
    }
    EXPECT_EQ(runs().size(), 0u);
    // The longest password reaches the command whole.
    std::string password;
    for (int i = 0; i < 1024; i++) password += static_cast<char>('!' + i % 90);
    EXPECT_THAT(fetch("alice:" + password), StartsWith("HTTP/1.0 407 "));
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_EQ(proxy->cacheFile("password.txt"), password);
    EXPECT_EQ(origin.requestCount(), 0);
}

}  // namespace
}  // namespace e2e
