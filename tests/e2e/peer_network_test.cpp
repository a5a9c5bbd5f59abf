// Members of the anonymous peer network, a stand-in home base and origins,
// all on loopback addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Copies the value's four bytes as they lie in memory, so the caller must already have put them in
// network order: htonl(12) gives 00 00 00 0c. The explicit length keeps the zero bytes.
std::string word(uint32_t networkOrder) { return std::string(reinterpret_cast<const char*>(&networkOrder), 4); }

// The home base: remembers each member's key by its peer port and answers
// with every member registered so far, at the address the test gave it,
// followed by members that are listed but never answer.
class StandInHomeBase {
public:
    StandInHomeBase() : server_([this](const std::string& request) { return answer(request); }, 2) {}

    // Must be called before the member registers: answer() looks the address up by port and would
    // otherwise work with an empty string.
    void list(int peerPort, const std::string& addr) {
        std::lock_guard<std::mutex> held(mutex_);
        addresses_[peerPort] = addr;
    }
    // The entry is built here once, so its time stays that of the listing, while entries of
    // registered members get a new time with each answer.
    void listDead(const std::string& addr, int port, uint32_t key) {
        std::lock_guard<std::mutex> held(mutex_);
        dead_.push_back(entry(addr, port, key));
    }
    // A port that has not registered yet counts as zero. Tests poll this while the server may be
    // inside answer(), hence the lock.
    int registrations(int peerPort) {
        std::lock_guard<std::mutex> held(mutex_);
        return counts_[peerPort];
    }
    std::string prefix() const { return "http://" + server_.address() + ":" + std::to_string(server_.port()); }

private:
    // One entry takes 16 bytes: address (4), port with the high byte first (2), two zero bytes,
    // key (4) and time (4). Port 8080 is 0x1f90 and becomes the bytes 1f 90.
    static std::string entry(const std::string& addr, int port, uint32_t key) {
        return word(inet_addr(addr.c_str())) + std::string(1, char(port >> 8)) + std::string(1, char(port & 0xff)) +
               std::string(2, '\0') + word(htonl(key)) + word(htonl(static_cast<uint32_t>(time(nullptr))));
    }

    // Handles one registration. A request that is not exactly the expected path with a decimal
    // port and an eight-digit lower-case hex key gets a 404 and changes nothing. Otherwise the key
    // replaces the port's former one, so that later answers hand out the newest key.
    OriginReply answer(const std::string& request) {
        static const std::regex line("^GET /anon\\.php\\?port=([0-9]+)&key=([0-9a-f]{8}) HTTP/1\\.0\r\n");
        std::smatch m;
        if (!std::regex_search(request, m, line)) return {"HTTP/1.0 404 Not Found\r\n\r\n"};
        int port = std::stoi(m[1]);
        std::lock_guard<std::mutex> held(mutex_);
        keys_[port] = static_cast<uint32_t>(std::stoul(m[2], nullptr, 16));
        counts_[port]++;
        // A port keeps its first place however often it registers, so no member is listed twice.
        if (std::find(order_.begin(), order_.end(), port) == order_.end()) order_.push_back(port);
        std::string entries;
        for (const std::string& d : dead_) entries += d;
        // The list includes the member that is asking; leaving itself out is up to that member,
        // and a test below checks it.
        for (int p : order_) entries += entry(addresses_[p], p, keys_[p]);
        // Four words come before the entries: the number 12, the current time, the asking member's
        // own address and zero.
        std::string body = word(htonl(12)) + word(htonl(static_cast<uint32_t>(time(nullptr)))) +
                           word(inet_addr(addresses_[port].c_str())) + word(0) + entries;
        return {"HTTP/1.0 200 OK\r\n\r\n" + body};
    }

    std::mutex mutex_;
    std::map<int, std::string> addresses_;
    std::map<int, uint32_t> keys_;
    std::map<int, int> counts_;
    std::vector<int> order_;
    std::vector<std::string> dead_;
    // Declared last, so that it is built after the state its handler uses and destroyed before it.
    // Moved further up, it could run answer() on maps that are not built yet or already gone.
    StandInOrigin server_;
};

// The rules go in as the elements of a PHP array, and an empty string gives an empty array. The
// text 'access' must stay in this form, because the time-out test inserts another setting right
// before it.
std::string memberConfig(int peerPort, const std::string& homeBase, const std::string& rules = "") {
    return "<?php $config = array('anonProxy' => '1', 'anonPort' => '" + std::to_string(peerPort) +
           "', 'anonProxyHomeBase' => '" + homeBase + "', 'access' => array(" + rules + ")); ?>";
}

// Goes to the member's client port, not its peer port. The host name marrowfen in the URL is what
// makes it an internal command.
std::string internal(const ProxyServer& member, const std::string& path) {
    return exchange(member.port(), "GET http://marrowfen" + path + " HTTP/1.0\r\n\r\n");
}

// The number after "Total,Anon requests," in a statistics report.
int anonRequests(const std::string& stats) {
    std::smatch m;
    static const std::regex line("\nTotal,Anon requests,([0-9]+)\n");
    // Gives -1 when the report has no such line, so that a missing line is not mistaken for a
    // count of zero.
    return std::regex_search(stats, m, line) ? std::stoi(m[1]) : -1;
}

// Fields of the access-log lines that mention text.
std::vector<std::vector<std::string>> logLines(const std::string& log, const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // The text may stand anywhere in the line, so a caller that means one whole field has to
        // include the tabs around it.
        if (line.find(text) == std::string::npos) continue;
        std::vector<std::string> fields;
        std::istringstream f(line);
        std::string field;
        while (std::getline(f, field, '\t')) fields.push_back(field);
        lines.push_back(fields);
    }
    return lines;
}

// Header names are case-insensitive, so requests are lowered before a header is searched for. The
// unsigned char matters: tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

TEST(PeerNetwork, AnAnonRequestLeavesThroughAnotherMember) {
    StandInHomeBase home;
    StandInOrigin origin{StandInOrigin::fixed(httpResponse("anonymous body")), 3};
    const std::string anonRule = "array(array('Url', 'is', '" + origin.address() + "'), 'Anon', '')";
    struct Member {
        const char* addr;
        int peerPort;
        std::unique_ptr<ProxyServer> proxy;
    } members[3] = {
        {"127.0.0.10", freePort(), nullptr}, {"127.0.0.11", freePort(), nullptr}, {"127.0.0.12", freePort(), nullptr}};
    // Listed first, so that most choices start with a member that is gone.
    for (int host = 20; host < 23; host++) home.listDead("127.0.0." + std::to_string(host), freePort(), 0x1000u + host);
    for (int i = 2; i >= 0; i--) {
        Member& m = members[i];
        home.list(m.peerPort, m.addr);
        m.proxy = std::make_unique<ProxyServer>(memberConfig(m.peerPort, home.prefix(), i == 0 ? anonRule : ""));
        ASSERT_TRUE(m.proxy->start()) << m.proxy->serverStderr();
    }
    ProxyServer& a = *members[0].proxy;
    for (const Member& m : members) ASSERT_TRUE(waitFor([&] { return home.registrations(m.peerPort) > 0; }));

    // A registers again to learn of the members that came after it.
    auto peerLine = [](const Member& m) {
        return "Anon Proxy," + std::string(m.addr) + ":" + std::to_string(m.peerPort) + ",";
    };
    std::string stats;
    ASSERT_TRUE(waitFor(
        [&] {
            stats = internal(a, "/stats");
            if (stats.find(peerLine(members[1])) != std::string::npos &&
                stats.find(peerLine(members[2])) != std::string::npos)
                return true;
            internal(a, "/registerProxy");
            return false;
        },
        20s))
        << stats;
    EXPECT_THAT(stats, Not(HasSubstr(peerLine(members[0])))) << "a member never chooses itself";

    // Every request arrives; sooner or later one starts with a dead member
    // and moves on with the key rewritten for the next.
    auto deadMemberFailed = [&] {
        std::string s = internal(a, "/stats");
        for (int host = 20; host < 23; host++) {
            std::string prefix = "Anon Proxy,127.0.0." + std::to_string(host) + ":";
            size_t at = s.find(prefix);
            if (at == std::string::npos) return true;  // failed three times: no longer listed
            size_t fails = s.find(',', at + prefix.size()) + 1;
            if (s[fails] != '0') return true;
        }
        return false;
    };
    bool retried = false;
    for (int attempt = 0; attempt < 12 && !retried; attempt++) {
        CommandResult r = runCommand({"curl", "-s", "-S", "--max-time", "20", "-x",
                                      "127.0.0.1:" + std::to_string(a.port()), origin.url("/anon")});
        ASSERT_EQ(r.out, "anonymous body") << r.err << a.errorLog();
        retried = deadMemberFailed();
    }
    EXPECT_TRUE(retried);

    // SOCKS connects of local clients take the same road.
    CommandResult r = runCommand({"curl", "-s", "-S", "--max-time", "20", "--socks5",
                                  "127.0.0.1:" + std::to_string(a.port()), origin.url("/socks")});
    EXPECT_EQ(r.out, "anonymous body") << r.err << a.errorLog();

    for (const std::string& request : origin.requests()) {
        EXPECT_THAT(lower(request), Not(HasSubstr("anon-proxy-authorization"))) << request;
    }
    EXPECT_EQ(anonRequests(internal(a, "/stats")), 0);
    int relayed = 0;
    for (int i = 1; i < 3; i++) relayed += anonRequests(internal(*members[i].proxy, "/stats"));
    EXPECT_GE(relayed, 2);

    // A logs the peer as destination; the members that fetched log nothing.
    std::string log = a.stopAndReadAccessLog();
    std::vector<std::vector<std::string>> lines = logLines(log, origin.address());
    ASSERT_GE(lines.size(), 2u) << log;
    for (const auto& fields : lines) {
        ASSERT_GE(fields.size(), 10u);
        EXPECT_THAT(fields[8], ::testing::MatchesRegex("proxy:127\\.0\\.0\\.1[12]:[0-9]+"));
        EXPECT_THAT(fields[2], Not(HasSubstr("proxy:")));
    }
    std::vector<std::vector<std::string>> socks = logLines(log, "\tSOCKS\t");
    ASSERT_EQ(socks.size(), 1u) << log;
    // The last member granted the connect: the client was told so.
    EXPECT_EQ(socks[0][6], "200") << log;
    for (int i = 1; i < 3; i++) {
        ProxyServer& m = *members[i].proxy;
        EXPECT_EQ(m.stop(), 0);
        EXPECT_EQ(m.accessLog(), "");
        EXPECT_THAT(m.errorLog(), Not(HasSubstr("Bad key number")));
    }
}

TEST(PeerNetwork, AMemberThatNeverAnswersIsLeftAfterTheTimeOut) {
    StandInHomeBase home;
    StandInOrigin origin{StandInOrigin::fixed(httpResponse("in time")), 3};
    // Takes the connection and never speaks.
    StandInOrigin silent{StandInOrigin::Script([](int fd) {
                             char buf[512];
                             while (recv(fd, buf, sizeof buf, 0) > 0) {}
                         }),
                         4};
    // Any key will do, since the silent member never looks at what it receives.
    home.listDead(silent.address(), silent.port(), 0x4444);
    int portA = freePort(), portB = freePort();
    home.list(portB, "127.0.0.11");
    home.list(portA, "127.0.0.10");
    // B has to be registered before A starts, so that the first list A receives already includes
    // it.
    ProxyServer b(memberConfig(portB, home.prefix()));
    ASSERT_TRUE(b.start()) << b.serverStderr();
    ASSERT_TRUE(waitFor([&] { return home.registrations(portB) > 0; }));
    std::string config =
        memberConfig(portA, home.prefix(), "array(array('Url', 'is', '" + origin.address() + "'), 'Anon', '')");
    // Puts the setting in front of the 'access' key. The value 1 keeps the wait short, but the
    // daemon reports it as too small, so that message is announced with expectLog.
    config.insert(config.find("'access'"), "'anonProxyTimeout' => '1', ");
    ProxyServer a(config);
    a.expectLog("Data time out is too small: 1");
    ASSERT_TRUE(a.start()) << a.serverStderr();
    // Ends with the comma before the failure count, so the character right behind a match is the
    // count's first digit.
    std::string silentLine = "Anon Proxy," + silent.address() + ":" + std::to_string(silent.port()) + ",";
    std::string stats;
    ASSERT_TRUE(waitFor([&] {
        stats = internal(a, "/stats");
        return stats.find("Anon Proxy,127.0.0.11:") != std::string::npos;
    })) << stats
        << a.errorLog();
    bool timedOut = false;
    // Each request tries the members in a random order: the silent one comes
    // first only now and then, so ten tries could all miss it.
    for (int attempt = 0; attempt < 100 && !timedOut; attempt++) {
        CommandResult r = runCommand(
            {"curl", "-s", "-S", "--max-time", "30", "-x", "127.0.0.1:" + std::to_string(a.port()), origin.url("/t")});
        ASSERT_EQ(r.out, "in time") << r.err << a.errorLog();
        stats = internal(a, "/stats");
        size_t at = stats.find(silentLine);
        // Either sign will do: the member has left the report, or its failure count no longer
        // starts with 0.
        timedOut = at == std::string::npos || stats[at + silentLine.size()] != '0';
    }
    EXPECT_TRUE(timedOut) << stats;
    // Shows that the silent member really took a connection, so the failure was not just a refused
    // connect.
    EXPECT_GT(silent.connectionCount(), 0);
}

// One member and a TLS client that speaks the relay prefix to its peer port.
class MemberKeys : public ::testing::Test {
protected:
    // The rules are read here, so a derived fixture has to set them in its constructor. On return
    // the member has registered and words holds its keys.
    void SetUp() override {
        home.list(peerPort, "127.0.0.10");
        member = std::make_unique<ProxyServer>(memberConfig(peerPort, home.prefix(), rules));
        ASSERT_TRUE(member->start()) << member->serverStderr();
        ASSERT_TRUE(waitFor([&] { return readKeys(); })) << member->errorLog();
    }

    // The keys file appears once a registration succeeded.
    bool readKeys() {
        // The file is four 4-byte words. Any other size counts as not ready and leaves words
        // untouched, so the call can be repeated.
        std::string file = member->cacheFile("prevAnonKeys.lst");
        if (file.size() != 16) return false;
        // The words are taken in this machine's byte order, so a key can be printed with %08x
        // directly but needs htonl for the relay prefix.
        memcpy(words, file.data(), sizeof words);
        return true;
    }

    std::string pingAnon(uint32_t key) {
        char path[32];
        snprintf(path, sizeof path, "/pinganon/%08x", key);
        return internal(*member, path);
    }

    // Sends bytes to the peer port over TLS; answers all that comes back.
    std::string overTls(const std::string& message) {
        // A client context does not verify the server's certificate unless told to, so whatever
        // the member presents is accepted.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        int fd = connectTo(peerPort);
        SSL* tls = SSL_new(ctx);
        SSL_set_fd(tls, fd);
        std::string got;
        // When the handshake fails the result is empty, the same as when the member closes without
        // a word.
        if (SSL_connect(tls) == 1) {
            SSL_write(tls, message.data(), static_cast<int>(message.size()));
            char buf[4096];
            int n;
            while ((n = SSL_read(tls, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        }
        SSL_free(tls);
        close(fd);
        SSL_CTX_free(ctx);
        return got;
    }

    // A SOCKS4 connect to the origin behind the relay prefix, with a request
    // for the origin right behind it.
    std::string relay(uint32_t key) {
        uint32_t bigEndian = htonl(key);
        int port = origin.port();
        // The prefix is 126, the four key bytes and a zero. Then comes a SOCKS4 connect: version
        // 4, command 1, port with the high byte first, address, and a zero ending the empty user
        // name. The address must remain the one origin is built with, 127.0.0.3.
        return overTls(bytes({126}) + std::string(reinterpret_cast<const char*>(&bigEndian), 4) +
                       bytes({0, 4, 1, port >> 8, port & 0xff, 127, 0, 0, 3, 0}) + "GET /r HTTP/1.0\r\n\r\n");
    }

    // A request as the member before this one sends it.
    std::string relayedGet(uint32_t key) {
        // The header carries the key as eight hex digits, where relay() sends it as four raw
        // bytes.
        char line[64];
        snprintf(line, sizeof line, "Anon-Proxy-Authorization: %08x\r\n", key);
        return overTls("GET " + origin.url("/h") + " HTTP/1.0\r\n" + line + "\r\n");
    }

    // Members are destroyed in reverse order, so the home base and the origin outlive the daemon
    // that talks to them.
    StandInHomeBase home;
    StandInOrigin origin{StandInOrigin::fixed(httpResponse("relayed")), 3};
    int peerPort = freePort();
    std::unique_ptr<ProxyServer> member;
    uint32_t words[4] = {};  // keyChangeTime, then the keys from current to oldest
    std::string rules;       // the member's access block
};

TEST_F(MemberKeys, PeerPortServesNobodyWithoutAKey) {
    member->expectLog("Bad key number: 127.0.0.1, no key");
    int port = origin.port();
    const std::string socks4 = bytes({4, 1, port >> 8, port & 0xff, 127, 0, 0, 3, 0}) + "GET /r HTTP/1.0\r\n\r\n";
    // The greeting (version 5, one method, no authentication) and the connect are sent together,
    // without waiting for the member's answer in between.
    const std::string socks5 =
        bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 3, port >> 8, port & 0xff}) + "GET /r HTTP/1.0\r\n\r\n";
    // The page column tells the two refusals apart: HTTP requests are answered with an error page,
    // while SOCKS connects get nothing back at all.
    const struct {
        const char* name;
        std::string message;
        bool page;
    } cases[] = {
        {"plain request", "GET " + origin.url("/h") + " HTTP/1.0\r\n\r\n", true},
        {"CONNECT",
         "CONNECT " + origin.address() + ":" + std::to_string(port) + " HTTP/1.0\r\n\r\nGET /r HTTP/1.0\r\n\r\n", true},
        {"internal command", "GET http://marrowfen/stats HTTP/1.0\r\n\r\n", true},
        {"SOCKS4 without the prefix", socks4, false},
        {"SOCKS5 without the prefix", socks5, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::string answer = overTls(row.message);
        // Neither the origin's body nor a statistics report may show up, whatever else the answer
        // says.
        EXPECT_THAT(answer, Not(HasSubstr("relayed")));
        EXPECT_THAT(answer, Not(HasSubstr("Total,")));
        if (row.page)
            EXPECT_THAT(answer, HasSubstr("Bad key number"));
        else
            EXPECT_EQ(answer, "");
    }
    // The answers alone would not show a request that was forwarded and its reply dropped; the
    // origin's own count does.
    EXPECT_EQ(origin.requestCount(), 0);
    EXPECT_TRUE(member->waitForLog("Bad key number: 127.0.0.1, no key\n")) << member->errorLog();

    // Members still reach it with a key, and the home base pings it.
    char ping[64];
    // The ping has its key in the path, so it passes without a key header, unlike /stats above.
    snprintf(ping, sizeof ping, "GET http://marrowfen/pinganon/%08x HTTP/1.0\r\n\r\n", words[1]);
    EXPECT_EQ(overTls(ping), "HTTP/1.0 200 Ok\n\npinged\n");
    EXPECT_THAT(relayedGet(words[1]), HasSubstr("relayed"));
}

// A member whose rules refuse the origin's port to everybody.
class BlockingMember : public MemberKeys {
protected:
    // The origin belongs to the base class and so already has its port here. GoogleTest calls
    // SetUp after the constructor, in time for the rules to reach the configuration.
    BlockingMember() {
        rules = "array(array('Port', 'is', '" + std::to_string(origin.port()) + "'), 'Block', 'Port closed')";
    }
};

TEST_F(BlockingMember, TrafficRelayedForAPeerPassesTheBlockRules) {
    // A local client is refused first, which proves the rule is in force; otherwise the relayed
    // success below would show nothing.
    EXPECT_THAT(exchange(member->port(), "GET " + origin.url("/r") + " HTTP/1.0\r\n\r\n"), HasSubstr("Port closed"));
    std::string answer = relay(words[1]);
    // A SOCKS4 reply starts with a zero byte and then the result, where 90 means the connect was
    // granted.
    EXPECT_EQ(answer.substr(0, 2), bytes({0, 90})) << member->errorLog();
    EXPECT_THAT(answer, HasSubstr("relayed"));
}

TEST_F(MemberKeys, RecentKeysAreAcceptedByPingTheRelayPrefixAndTheKeyHeader) {
    const std::string pinged = "HTTP/1.0 200 Ok\n\npinged\n";
    const std::string refused = "HTTP/1.0 500 not anon\n\npinged\n";
    // Mixed from the three keys and a constant. Apart from the top bit, it could equal words[1]
    // only if the other two keys happened to XOR to that constant.
    uint32_t stranger = (words[1] ^ words[2] ^ words[3] ^ 0x2468ace) & 0x7fffffff;
    // Starts at 1 because words[0] is the time of the last key change, not a key.
    for (int i = 1; i <= 3; i++) EXPECT_EQ(pingAnon(words[i]), pinged) << "key " << i;
    EXPECT_EQ(pingAnon(stranger), refused);

    member->expectLog("Bad key number: 127.0.0.1, ");
    // Uses the oldest key, since that is the first one to be lost if fewer were kept.
    std::string answer = relay(words[3]);
    EXPECT_EQ(answer.substr(0, 2), bytes({0, 90})) << member->errorLog();
    EXPECT_THAT(answer, HasSubstr("relayed"));
    // A wrong key in the relay prefix gets no answer at all, while one in the header, below, gets
    // the error page.
    EXPECT_EQ(relay(stranger), "");
    EXPECT_THAT(relayedGet(words[3]), HasSubstr("relayed"));
    EXPECT_THAT(relayedGet(stranger), HasSubstr("Bad key number"));
    for (const std::string& request : origin.requests()) {
        EXPECT_THAT(lower(request), Not(HasSubstr("anon-proxy-authorization"))) << request;
    }
    char logged[64];
    snprintf(logged, sizeof logged, "Bad key number: 127.0.0.1, %08x", stranger);
    EXPECT_TRUE(member->waitForLog(logged)) << member->errorLog();
    // Relayed traffic is not logged by the member that fetched it; the
    // refused stranger is.
    EXPECT_EQ(member->stop(), 0);
    std::string log = member->accessLog();
    EXPECT_TRUE(logLines(log, "socks://").empty()) << log;
    // Two requests for /h were made, one with the oldest key and one with the stranger's. The
    // single line has status 404, so it belongs to the refused one.
    std::vector<std::vector<std::string>> lines = logLines(log, "/h");
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_EQ(lines[0][6], "404");
}

TEST_F(MemberKeys, TheKeysSurviveARestartInAPrivateFile) {
    struct stat st {};
    ASSERT_EQ(stat((member->cacheDir() + "/prevAnonKeys.lst").c_str(), &st), 0);
    // Only the owner may read or write the file, as it holds the member's keys.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    uint32_t before[4];
    // A copy is needed because readKeys() overwrites words after the restart.
    memcpy(before, words, sizeof before);
    ASSERT_EQ(member->stop(), 0);
    // Counted while the member is down, so a higher number can only come from the new start.
    int registered = home.registrations(peerPort);
    ASSERT_TRUE(member->start()) << member->serverStderr();
    ASSERT_TRUE(waitFor([&] { return home.registrations(peerPort) > registered; }));
    EXPECT_EQ(pingAnon(before[1]), "HTTP/1.0 200 Ok\n\npinged\n");
    ASSERT_TRUE(waitFor([&] { return readKeys() && words[1] == before[1]; }));
    // Compares all four words, so the time of the last key change must have survived along with
    // the keys.
    EXPECT_EQ(memcmp(words, before, sizeof before), 0) << "the key was still fresh: no rotation";
}

TEST_F(MemberKeys, RegisterProxyStartsARegistration) {
    int registered = home.registrations(peerPort);
    // The first registration may still be finishing.
    std::string answer;
    // The request is sent again until it is no longer refused, so the answer kept is that of the
    // call that started the registration.
    EXPECT_TRUE(waitFor([&] {
        answer = internal(*member, "/registerProxy");
        return answer.find("500 Already registering proxy") == std::string::npos;
    }));
    EXPECT_THAT(answer, HasSubstr("200 Proxy registration started")) << answer;
    EXPECT_TRUE(waitFor([&] { return home.registrations(peerPort) > registered; }));
    EXPECT_THAT(internal(*member, "/stats"), HasSubstr("\nAnon Proxy,0,ok,"));
}

TEST(PeerRegistration, RegisterProxyRefusesWhileOneRunsAndShutdownEndsIt) {
    // A home base that takes the request and never answers.
    StandInOrigin silent{StandInOrigin::Script([](int fd) {
        char buf[512];
        while (recv(fd, buf, sizeof buf, 0) > 0) {}
    })};
    ProxyServer member(memberConfig(freePort(), "http://" + silent.address() + ":" + std::to_string(silent.port())));
    ASSERT_TRUE(member.start()) << member.serverStderr();
    // Once the home base has the connection, the registration is under way and stays so, because
    // no answer ever comes.
    ASSERT_TRUE(waitFor([&] { return silent.connectionCount() > 0; }));
    std::string answer = internal(member, "/registerProxy");
    EXPECT_THAT(answer, HasSubstr("500 Already registering proxy"));
    EXPECT_THAT(answer, HasSubstr("Proxy already registering"));
    EXPECT_THAT(internal(member, "/stats"), HasSubstr("\nAnon Proxy,0,fail,0\n"));
    // Stops with the registration still pending: the daemon has to give it up and still end with
    // status 0.
    EXPECT_EQ(member.stop(), 0);
    EXPECT_THAT(member.errorLog(), Not(HasSubstr("cancelling")));
}

TEST(PeerRegistration, WithoutAConfiguredHomeBaseTheProgramDirectoryListIsRead) {
    StandInHomeBase home;
    int peerPort = freePort();
    home.list(peerPort, "127.0.0.10");
    ProxyServer member("<?php $config = array('anonProxy' => '1', 'anonPort' => '" + std::to_string(peerPort) +
                       "'); ?>");
    // Without a home base in the configuration this file is used. It also covers a comment line,
    // an empty line and an entry where the connect fails, all of which have to be passed over to
    // reach the working one.
    writeFile(member.dir() + "/homebase.lst", "# home bases\n\nhttp://127.0.0.2:1\n" + home.prefix() + "\n");
    member.expectLog("problem connecting to url, http,  127.0.0.2");  // the first home base is closed
    ASSERT_TRUE(member.start()) << member.serverStderr();
    EXPECT_TRUE(waitFor([&] { return home.registrations(peerPort) > 0; })) << member.errorLog();
}

}  // namespace
}  // namespace e2e
