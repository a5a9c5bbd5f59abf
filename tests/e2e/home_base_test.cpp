// The project's home base with real members: registration, ping-back,
// freshness, persistence, bad input, two heads on PostgreSQL, and what the
// origin and the wire see of a request. Members leave from their own
// loopback addresses (127.0.0.2 and up), as members on separate machines do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "e2e/support/harness.h"
#include "e2e/support/home_base.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The rules argument is pasted into the PHP source as it stands, so it must hold complete array
// elements; left empty, it gives an empty access list.
std::string memberConfig(int peerPort, const std::string& homeBase, const std::string& rules = "") {
    return "<?php $config = array('anonProxy' => '1', 'anonPort' => '" + std::to_string(peerPort) +
           "', 'anonProxyHomeBase' => '" + homeBase + "', 'access' => array(" + rules + ")); ?>";
}

// Talks to the port that serves the member's own clients, not to peerPort. The result is the raw
// reply with status line and headers, so callers search in it rather than compare it whole.
std::string internal(const ProxyServer& member, const std::string& path) {
    return exchange(member.port(), "GET http://marrowfen" + path + " HTTP/1.0\r\n\r\n");
}

// A member of the network that leaves from its own address.
struct Member {
    // Only prepares the proxy; startMember() launches it. The leaving address is set here so that
    // it is in place before the first registration goes out.
    Member(const std::string& address, const HomeBase& home, const std::string& rules = "")
        : addr(address), peerPort(freePort()), proxy(memberConfig(peerPort, home.prefix(), rules)) {
        proxy.leaveFrom(addr);
    }
    // "Anon Proxy,<addr>:<port>," as the other members' /stats list it.
    std::string line() const { return "Anon Proxy," + addr + ":" + std::to_string(peerPort) + ","; }
    // "<td>addr</td><td>port</td>" as the status page lists it.
    std::string row() const { return "<tr><td>" + addr + "</td><td>" + std::to_string(peerPort) + "</td>"; }

    // The order of these fields matters: they are initialised as declared, and the configuration
    // given to proxy reads peerPort, so peerPort has to stay above proxy.
    std::string addr;
    int peerPort;
    ProxyServer proxy;
};

// Waits until the member's /stats satisfies the condition, asking it to
// register again now and then: a member learns of newer members only then.
bool waitForStats(Member& m, const std::function<bool(const std::string&)>& condition, std::string* last = nullptr) {
    // An hour in the past, so the first poll that fails asks for a registration at once; later
    // ones follow only when more than two seconds have gone by.
    auto asked = std::chrono::steady_clock::now() - 1h;
    return waitFor(
        [&] {
            std::string stats = internal(m.proxy, "/stats");
            // Overwritten on every poll, so after a time-out the caller can print the last report
            // that failed the condition.
            if (last) *last = stats;
            // The member's own ok line is required as well. Without it a negative condition, such
            // as "b is not listed", would already hold for an empty or failed reply.
            if (stats.find("\nAnon Proxy,0,ok,") != std::string::npos && condition(stats)) return true;
            if (std::chrono::steady_clock::now() - asked > 2s) {
                // The reply is ignored on purpose: a request that starts nothing is simply
                // repeated at the next interval.
                internal(m.proxy, "/registerProxy");
                asked = std::chrono::steady_clock::now();
            }
            return false;
        },
        30s);
}

// Registrations of the member that the home base answered with its list.
int answered(const HomeBase& home, const Member& m) {
    // The status in the pattern leaves out refused registrations, and the "&" ends the port, so
    // port 808 does not count lines of port 8081.
    std::string log = home.log(), line = "[200]: GET /anon.php?port=" + std::to_string(m.peerPort) + "&";
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
    return n;
}

// Asks the member to register at once and waits until it was answered.
bool registerNow(const HomeBase& home, Member& m) {
    // Counted before asking; an answer logged between the request and a later count would
    // otherwise go unnoticed. The first wait repeats the command until the member reports a start,
    // the second waits for the count to rise above this value.
    int before = answered(home, m);
    return waitFor([&] {
               return internal(m.proxy, "/registerProxy").find("200 Proxy registration started") != std::string::npos;
           }) &&
           waitFor([&] { return answered(home, m) > before; });
}

bool lists(const std::string& stats, const Member& other) { return stats.find(other.line()) != std::string::npos; }

// Waits until the member lists every other one of the group, and never itself.
void expectListsTheOthers(Member& m, const std::vector<Member*>& group, const HomeBase& home) {
    std::string stats;
    EXPECT_TRUE(waitForStats(
        m,
        [&](const std::string& s) {
            return std::all_of(group.begin(), group.end(), [&](Member* o) { return o == &m || lists(s, *o); });
        },
        &stats))
        << m.addr << "\n"
        << stats << home.log();
    EXPECT_FALSE(lists(stats, m)) << "a member never lists itself";
}

// Counts member rows only: the totals on the same page start with "<tr><th>" and so do not match.
int rowsOf(const std::string& page) {
    int rows = 0;
    for (size_t at = page.find("<tr><td>"); at != std::string::npos; at = page.find("<tr><td>", at + 1)) rows++;
    return rows;
}

std::string lower(std::string s) {
    // The parameter is unsigned char because tolower() is undefined for negative values, which a
    // plain char above 127 may become.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The address the other end of a connection comes from.
std::string peerAddress(int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char text[INET_ADDRSTRLEN] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}

// An origin that answers every request with the body and notes where each
// came from and what it said.
class WatchingOrigin {
public:
    struct Seen {
        std::string from;
        std::string request;
    };
    WatchingOrigin(const std::string& body, int hostByte)
        : server_(StandInOrigin::Script([this, body](int fd) { serve(fd, body); }), hostByte) {}
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> held(mutex_);
        return seen_;
    }
    const std::string& address() const { return server_.address(); }
    int port() const { return server_.port(); }
    std::string url(const std::string& path) const { return server_.url(path); }

private:
    void serve(int fd, const std::string& body) {
        std::string from = peerAddress(fd), pending, request;
        if (!readMessage(fd, pending, request)) return;
        {
            std::lock_guard<std::mutex> held(mutex_);
            seen_.push_back({from, request});
        }
        sendAll(fd, httpResponse(body));
    }

    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    StandInOrigin server_;  // last: its threads use the members above
};

// Each test gets its own home base with a raised registration limit. Settings are made before the
// home base starts, so a test that needs another limit sets it again ahead of startHome(). Members
// are locals of the test body and are therefore destroyed before the home base they register with.
class HomeBaseTest : public ::testing::Test {
protected:
    // Members asked to register again add to their address's count.
    void SetUp() override { home.set("HOMEBASE_RATE_LIMIT", "30"); }

    // The database is created before the start. The test for a missing database calls home.start()
    // directly instead.
    void startHome() {
        ASSERT_TRUE(home.createDatabase());
        ASSERT_TRUE(home.start()) << home.log();
    }

    void startMember(Member& m) { ASSERT_TRUE(m.proxy.start()) << m.proxy.serverStderr(); }

    // Waits until the home base lists the member.
    bool waitListed(const Member& m) {
        // Looks at the home base's page only. That a member is listed here does not mean other
        // members know of it yet; waitForStats() checks that side.
        return waitFor([&] { return home.statusPage().find(m.row()) != std::string::npos; }, 20s);
    }

    HomeBase home;
};

TEST_F(HomeBaseTest, ThreeMembersFindEachOtherAndAnAnonRequestLeavesThroughAnother) {
    startHome();
    WatchingOrigin origin("through the network", 5);
    std::string anonRule = "array(array('Url', 'is', '" + origin.address() + "'), 'Anon', '')";
    Member a("127.0.0.2", home, anonRule), b("127.0.0.3", home), c("127.0.0.4", home);
    std::vector<Member*> members{&a, &b, &c};
    for (Member* m : members) {
        startMember(*m);
        ASSERT_TRUE(waitListed(*m)) << home.statusPage() << home.log() << m->proxy.errorLog();
    }
    for (Member* m : members) expectListsTheOthers(*m, members, home);
    if (HasFailure()) return;

    CommandResult r = runCommand({"curl", "-s", "-S", "--max-time", "20", "-x",
                                  "127.0.0.1:" + std::to_string(a.proxy.port()), origin.url("/anon")});
    EXPECT_EQ(r.out, "through the network") << r.err << a.proxy.errorLog();
    std::vector<WatchingOrigin::Seen> seen = origin.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0].from, ::testing::AnyOf("127.0.0.3", "127.0.0.4")) << "the origin sees another member";
    EXPECT_THAT(lower(seen[0].request), Not(HasSubstr("anon-proxy-authorization"))) << seen[0].request;

    // Registered again and again, each member is listed once.
    std::string page = home.statusPage();
    EXPECT_EQ(rowsOf(page), 3) << page;
    for (Member* m : members) EXPECT_THAT(page, HasSubstr(m->row()));
}

// A name travels unresolved to the last member, which looks it up in its
// own hosts file; the first member's file points elsewhere. The origin sees
// the last member's address and nothing that names the user.
TEST_F(HomeBaseTest, TheLastMemberResolvesTheNameAndTheOriginSeesOnlyThatMember) {
    startHome();
    WatchingOrigin origin("found by the last member", 7);
    // Where the first member's own lookup would lead: the same port on
    // another address, where a connection would wait unanswered.
    int decoy = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(origin.port()));
    inet_pton(AF_INET, "127.0.0.8", &at.sin_addr);
    ASSERT_EQ(bind(decoy, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(decoy, 8), 0);

    Member a("127.0.0.2", home, "array(array('Host', 'is', 'site.test'), 'Anon', '')"), b("127.0.0.3", home),
        c("127.0.0.4", home);
    a.proxy.addHost("site.test", "127.0.0.8");
    for (Member* last : {&b, &c}) last->proxy.addHost("site.test", origin.address());
    std::vector<Member*> members{&a, &b, &c};
    for (Member* m : members) {
        startMember(*m);
        ASSERT_TRUE(waitListed(*m)) << home.log() << m->proxy.errorLog();
    }
    expectListsTheOthers(a, members, home);
    if (HasFailure()) return;

    const std::string first = "127.0.0.1:" + std::to_string(a.proxy.port());
    const std::string url = "http://site.test:" + std::to_string(origin.port()) + "/";
    const struct {
        const char* road;
        std::vector<std::string> args;
    } roads[] = {
        {"HTTP request with the user's proxy login", {"-x", first, "--proxy-user", "alice:opensesame"}},
        {"SOCKS5 connect by name", {"--socks5-hostname", first}},
        {"CONNECT tunnel by name", {"-x", first, "--proxytunnel"}},
    };
    for (const auto& road : roads) {
        std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "20", "-H", "Cookie: visit=1"};
        argv.insert(argv.end(), road.args.begin(), road.args.end());
        argv.push_back(url);
        CommandResult r = runCommand(argv);
        EXPECT_EQ(r.out, "found by the last member") << road.road << "\n" << r.err << a.proxy.errorLog();
    }

    std::vector<WatchingOrigin::Seen> seen = origin.seen();
    ASSERT_EQ(seen.size(), std::size(roads));
    for (size_t i = 0; i < seen.size(); i++) {
        SCOPED_TRACE(roads[i].road);
        EXPECT_THAT(seen[i].from, ::testing::AnyOf("127.0.0.3", "127.0.0.4"));
        std::string request = lower(seen[i].request);
        for (const char* hidden : {"via:", "x-forwarded-for:", "forwarded:", "anon-proxy-authorization:",
                                   "proxy-authorization:", "alice", "127.0.0.1", "127.0.0.2"}) {
            EXPECT_THAT(request, Not(HasSubstr(hidden))) << seen[i].request;
        }
        EXPECT_THAT(request, HasSubstr("cookie: visit=1")) << "what the browser sends passes as it is";
    }
    EXPECT_LT(accept(decoy, nullptr, nullptr), 0) << "the first member connected where its own lookup led";
    close(decoy);
    EXPECT_THAT(home.log(), Not(HasSubstr("site.test"))) << "the home base hears of members, not of requests";
}

// Passes bytes both ways between two sockets until either side closes;
// what came from `from` is added to `seen`.
void relayBetween(int from, int to, std::string& seen, std::mutex& mutex) {
    pollfd fds[2] = {{from, POLLIN, 0}, {to, POLLIN, 0}};
    char buf[16384];
    while (poll(fds, 2, 10000) > 0) {
        for (int i = 0; i < 2; i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            if (i == 0) {
                std::lock_guard<std::mutex> held(mutex);
                seen.append(buf, static_cast<size_t>(n));
            }
            sendAll(fds[1 - i].fd, std::string(buf, static_cast<size_t>(n)));
        }
    }
}

// Someone on the wire between two members: a relay that the home base
// lists as a member of its own, which passes everything on to b.
TEST_F(HomeBaseTest, BetweenMembersTheWireCarriesOnlyTls) {
    startHome();
    StandInOrigin origin{StandInOrigin::fixed(httpResponse("across the wire")), 7};
    Member a("127.0.0.2", home, "array(array('Host', 'is', 'site.test'), 'Anon', '')"), b("127.0.0.3", home);
    b.proxy.addHost("site.test", origin.address());
    startMember(a);
    startMember(b);
    ASSERT_TRUE(waitListed(a) && waitListed(b)) << home.log();
    ASSERT_TRUE(waitFor([&] { return b.proxy.cacheFile("prevAnonKeys.lst").size() == 16; }));
    uint32_t words[4];
    memcpy(words, b.proxy.cacheFile("prevAnonKeys.lst").data(), sizeof words);
    char key[16];
    snprintf(key, sizeof key, "%08x", words[1]);

    std::mutex mutex;
    std::string fromA;
    StandInOrigin wire{StandInOrigin::Script([&](int fd) {
                           int up = connectTo(b.peerPort);
                           if (up < 0) return;
                           std::string ignored;
                           // The home base's ping-back passes too; only a's bytes count.
                           relayBetween(fd, up, peerAddress(fd) == a.addr ? fromA : ignored, mutex);
                           close(up);
                       }),
                       9};
    HttpReply listed = home.get("/anon.php?port=" + std::to_string(wire.port()) + "&key=" + key, wire.address());
    ASSERT_EQ(listed.status, 200) << listed.body << home.log();
    std::string wireLine = "Anon Proxy," + wire.address() + ":" + std::to_string(wire.port()) + ",";
    ASSERT_TRUE(waitForStats(a, [&](const std::string& s) { return s.find(wireLine) != std::string::npos; }));

    // a chooses between b and the relay at random for each request.
    const std::string url = "http://site.test:" + std::to_string(origin.port()) + "/private/path";
    bool crossed = false;
    for (int attempt = 0; attempt < 30 && !crossed; attempt++) {
        CommandResult r =
            runCommand({"curl", "-s", "-S", "--max-time", "20", "-x", "127.0.0.1:" + std::to_string(a.proxy.port()),
                        "--proxy-user", "alice:opensesame", url});
        ASSERT_EQ(r.out, "across the wire") << r.err << a.proxy.errorLog();
        std::lock_guard<std::mutex> held(mutex);
        crossed = !fromA.empty();
    }
    ASSERT_TRUE(crossed) << "no request went through the relay";
    std::lock_guard<std::mutex> held(mutex);
    EXPECT_EQ(fromA[0], '\x16') << "a TLS handshake first";
    for (const std::string& hidden : {std::string("site.test"), std::string("/private/path"), std::string("alice"),
                                      std::string(key), std::string("Anon-Proxy-Authorization")}) {
        EXPECT_EQ(fromA.find(hidden), std::string::npos) << hidden;
    }
}

// Registrations sent by the test itself, as a member at fromAddr would.
HttpReply registerAs(const HomeBase& home, const std::string& fromAddr, int port, const std::string& key) {
    // The query carries only port and key; the address to ping back comes from the connection
    // itself, which is why fromAddr is the source address of the request.
    return home.get("/anon.php?port=" + std::to_string(port) + "&key=" + key, fromAddr);
}

TEST_F(HomeBaseTest, OnlyMembersThatAnswerTheirPingBackAreListed) {
    // Long enough that the silent member is still being waited for while
    // the real one registers.
    home.set("HOMEBASE_PING_SECONDS", "8");
    startHome();
    Member a("127.0.0.2", home), b("127.0.0.3", home);
    startMember(a);
    startMember(b);
    ASSERT_TRUE(waitListed(a) && waitListed(b)) << home.log();

    // Accepts and reads but never sends a byte, so the TLS handshake can end only by the home
    // base's time-out or by a close.
    StandInOrigin silent{StandInOrigin::Script([](int fd) {
                             char buf[512];
                             while (recv(fd, buf, sizeof buf, 0) > 0) {}
                         }),
                         7};
    // Answers as a member would, but without TLS, before it is asked.
    StandInOrigin plain{StandInOrigin::Script([](int fd) { sendAll(fd, "HTTP/1.0 200 Ok\n\npinged\n"); }), 8};
    // The three cases fail at successive stages: connecting, the TLS handshake, and the key check.
    // The last one reaches b's real port, so the refusal has to come from b itself.
    struct Fake {
        const char* what;
        std::string addr;
        int port;
        std::string why;
    } fakes[] = {
        {"nobody listens", "127.0.0.6", freePort(), "cannot connect"},
        {"answers without TLS", plain.address(), plain.port(), "TLS handshake failed"},
        {"a member's port with a key it does not hold", b.addr, b.peerPort, "member refused the key"},
    };
    for (const Fake& f : fakes) {
        HttpReply reply = registerAs(home, f.addr, f.port, "0badf00d");
        EXPECT_EQ(reply.status, 502) << f.what << "\n" << reply.head;
        // The caller gets the same body whatever went wrong; the reason appears only in the home
        // base's log, checked next.
        EXPECT_EQ(reply.body, "ping-back failed\n") << f.what;
        std::string logged =
            "registration of " + f.addr + ":" + std::to_string(f.port) + " refused: ping-back failed: " + f.why;
        EXPECT_TRUE(home.waitForLog(logged)) << f.what << "\n" << home.log();
    }

    // A handshake that never ends holds up only its own registration.
    HttpReply silentReply;
    // Atomic because the test body reads it while the thread may be writing. silentReply needs no
    // such care, being read only after join().
    std::atomic<bool> silentAnswered{false};
    std::thread waiting([&] {
        silentReply = registerAs(home, silent.address(), silent.port(), "0badf00d");
        silentAnswered = true;
    });
    // Makes sure the slow ping-back is under way before a registers; otherwise a could be done
    // first and the test would prove nothing.
    ASSERT_TRUE(waitFor([&] { return silent.connectionCount() > 0; }));
    EXPECT_TRUE(registerNow(home, a)) << home.log();
    // Has to be read before join(), after which the flag is set in any case.
    bool stillWaiting = !silentAnswered;
    waiting.join();
    EXPECT_TRUE(stillWaiting) << "the real member registered while the silent one was pinged";
    EXPECT_EQ(silentReply.status, 502);
    EXPECT_TRUE(home.waitForLog("registration of " + silent.address() + ":" + std::to_string(silent.port()) +
                                " refused: ping-back failed: TLS handshake timed out"))
        << home.log();

    std::string stats;
    // Waits until a knows b, so the absence checks below run against a list that has been filled.
    ASSERT_TRUE(waitForStats(
        a, [&](const std::string& s) { return lists(s, b); }, &stats));
    for (const std::string& addr : {std::string("127.0.0.6"), plain.address(), silent.address()}) {
        EXPECT_THAT(stats, Not(HasSubstr("Anon Proxy," + addr + ":")));
        EXPECT_THAT(home.statusPage(), Not(HasSubstr("<td>" + addr + "</td>")));
    }
    std::string page = home.statusPage();
    EXPECT_EQ(rowsOf(page), 2) << page;
    // Three refusals from the table plus the silent one make 4. The wrong key tried on b's port
    // counts too, yet b keeps its row.
    EXPECT_THAT(page, HasSubstr("<tr><th>Failed ping-backs</th><td>4</td></tr>"));
}

TEST_F(HomeBaseTest, MembersSurviveARestartAndAStoppedMemberDropsOutWhenStale) {
    startHome();
    Member a("127.0.0.2", home), b("127.0.0.3", home);
    // A registration that meets the home base while it stops gets no answer.
    for (Member* m : {&a, &b}) m->proxy.expectLog("bad return from url:");
    startMember(a);
    startMember(b);
    ASSERT_TRUE(waitListed(a) && waitListed(b)) << home.log();

    // The database is not created again, and the page is read once without waiting, so the rows
    // are expected from what was stored before the stop.
    home.stop();
    ASSERT_TRUE(home.start()) << home.log();
    std::string page = home.statusPage();
    EXPECT_THAT(page, HasSubstr(a.row()));
    EXPECT_THAT(page, HasSubstr(b.row()));

    // The home base's clock moves on while b is gone; members go by that
    // clock too. Just inside the limit b is still handed out...
    ASSERT_EQ(b.proxy.stop(), 0);
    home.stop();
    // b registered without an offset, so its entry now looks about 1000 old, and about 1200 old in
    // the next step. The limit is expected between the two.
    home.set("HOMEBASE_CLOCK_OFFSET", "1000");
    ASSERT_TRUE(home.start()) << home.log();
    std::string stats;
    EXPECT_TRUE(waitForStats(
        a, [&](const std::string& s) { return lists(s, b); }, &stats))
        << stats;

    // ... past it, b drops out.
    home.stop();
    home.set("HOMEBASE_CLOCK_OFFSET", "1200");
    ASSERT_TRUE(home.start()) << home.log();
    EXPECT_TRUE(waitForStats(
        a, [&](const std::string& s) { return !lists(s, b) && home.statusPage().find(a.row()) != std::string::npos; },
        &stats))
        << stats;
    page = home.statusPage();
    EXPECT_THAT(page, Not(HasSubstr(b.row())));
    EXPECT_EQ(rowsOf(page), 1) << page;
}

TEST_F(HomeBaseTest, MalformedRegistrationsGetAnErrorStatusAndALogLine) {
    // All the cases come from one address, so the limit is kept well above their number; a 429
    // would hide the status under test.
    home.set("HOMEBASE_RATE_LIMIT", "100");
    startHome();
    // Ports 0 and 65536 lie just outside the range. "port[]=1" makes PHP turn the earlier value
    // into an array, "%00" and "%0a" decode to a NUL and a newline that a loose check might let
    // pass, and the POST has a valid query, so only its method is wrong.
    struct Case {
        const char* target;
        const char* method;
        int status;
        const char* logged;
    } cases[] = {
        {"/anon.php", "GET", 400, "port and key are required"},
        {"/anon.php?key=0badf00d", "GET", 400, "port and key are required"},
        {"/anon.php?port=8081&port[]=1&key=0badf00d", "GET", 400, "port and key are required"},
        {"/anon.php?port=0&key=0badf00d", "GET", 400, "port must be a number from 1 to 65535"},
        {"/anon.php?port=65536&key=0badf00d", "GET", 400, "port must be a number from 1 to 65535"},
        {"/anon.php?port=8081%00&key=0badf00d", "GET", 400, "port must be a number from 1 to 65535"},
        {"/anon.php?port=8081&key=0badf0", "GET", 400, "key must be eight hexadecimal digits"},
        {"/anon.php?port=8081&key=0badf00d%0a", "GET", 400, "key must be eight hexadecimal digits"},
        {"/anon.php?port=8081&key=0badf00d", "POST", 405, "method POST"},
    };
    for (const Case& c : cases) {
        HttpReply reply = home.get(c.target, "127.0.0.1", c.method);
        EXPECT_EQ(reply.status, c.status) << c.target << "\n" << reply.head;
        EXPECT_THAT(reply.head, HasSubstr("Content-Type: text/plain")) << c.target;
        EXPECT_TRUE(home.waitForLog(c.logged)) << c.target << "\n" << home.log();
    }
    HttpReply status = home.get("/status.php", "127.0.0.9");
    EXPECT_EQ(status.status, 403) << "the status page is for the operator's addresses";
    EXPECT_TRUE(home.waitForLog("status page refused to 127.0.0.9"));
    Member a("127.0.0.2", home);
    startMember(a);
    EXPECT_TRUE(waitListed(a)) << home.log() << a.proxy.errorLog();
    // The single row is a's, so none of the malformed registrations left an entry behind.
    EXPECT_EQ(rowsOf(home.statusPage()), 1);
}

TEST_F(HomeBaseTest, AFloodFromOneAddressIsRefusedWhileOthersRegister) {
    home.set("HOMEBASE_RATE_LIMIT", "6");
    startHome();
    int nobody = freePort();
    // Nobody listens on the port, so each attempt ends in 502. Failed registrations use up the
    // allowance as well: six are tried, and the seventh gets 429.
    for (int i = 0; i < 6; i++) EXPECT_EQ(registerAs(home, "127.0.0.9", nobody, "0badf00d").status, 502);
    HttpReply refused = registerAs(home, "127.0.0.9", nobody, "0badf00d");
    EXPECT_EQ(refused.status, 429) << refused.head;
    EXPECT_EQ(refused.body, "too many registrations\n");
    EXPECT_TRUE(home.waitForLog("registration from 127.0.0.9 refused: more than 6 a minute")) << home.log();
    // Comes from a different address, and the limit is counted per address, so the flood does not
    // use up this member's share.
    Member a("127.0.0.2", home);
    startMember(a);
    EXPECT_TRUE(waitListed(a)) << home.log();
    EXPECT_THAT(home.statusPage(), HasSubstr("<tr><th>Refused for too many registrations</th><td>1</td></tr>"));
}

// Two web heads on one PostgreSQL database: a member registered through one
// head is handed out by the other.
TEST(HomeBaseOnPostgres, MembersFindEachOtherThroughEitherOfTwoHeads) {
    PostgresCluster pg;
    ASSERT_TRUE(pg.running()) << pg.error();
    HomeBase first(2), second(5);
    for (HomeBase* head : {&first, &second}) {
        pg.configure(*head);
        head->set("HOMEBASE_RATE_LIMIT", "30");
        ASSERT_TRUE(head->createDatabase()) << "each head may run the schema step; the second finds it done";
        ASSERT_TRUE(head->start()) << head->log();
    }
    Member a("127.0.0.2", first), b("127.0.0.3", second), c("127.0.0.4", second);
    std::vector<Member*> members{&a, &b, &c};
    for (Member* m : members) ASSERT_TRUE(m->proxy.start()) << m->proxy.serverStderr();
    for (Member* m : members) expectListsTheOthers(*m, members, m == &a ? first : second);

    for (HomeBase* head : {&first, &second}) {
        std::string page;
        EXPECT_TRUE(waitFor([&] {
            page = head->statusPage();
            return rowsOf(page) == 3;
        })) << page;
        for (Member* m : members) EXPECT_THAT(page, HasSubstr(m->row())) << head->address();
    }
    EXPECT_GT(answered(first, a), 0);
    EXPECT_EQ(answered(second, a), 0) << "a registers with the first head only";
}

TEST_F(HomeBaseTest, ALockedOrMissingDatabaseIsAnErrorStatusUntilItIsBack) {
    // Keeps the home base's wait for a lock far shorter than the time the lock is held below, so
    // the request is answered with 503 instead of outlasting the lock.
    home.set("HOMEBASE_BUSY_MS", "200");
    ASSERT_TRUE(home.start()) << home.log();  // no database yet
    HttpReply reply = registerAs(home, "127.0.0.9", 8081, "0badf00d");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "database unavailable\n");
    EXPECT_TRUE(home.waitForLog("registration from 127.0.0.9 failed: database missing: " + home.databasePath()));
    EXPECT_EQ(home.get("/status.php").status, 503);
    EXPECT_TRUE(home.waitForLog("status page failed: database missing"));

    // Created while the home base is running, which has to pick it up without a restart.
    ASSERT_TRUE(home.createDatabase());
    Member a("127.0.0.2", home);
    startMember(a);
    ASSERT_TRUE(waitListed(a)) << home.log();

    // Another program holds the database until it is told to let go.
    std::string locked = home.dir() + "/locked", release = home.dir() + "/release";
    // Arguments are the database, a file touched once the lock is held, and a file whose
    // appearance ends it. The loop gives up after 600 x 50 ms = 30 s, within the 60 s allowed to
    // the command, so the thread ends even if no release comes. The rollback removes the inserted
    // row.
    std::string script =
        "$db = new SQLite3($argv[1]); $db->exec('BEGIN EXCLUSIVE');"
        " $db->exec('INSERT INTO totals (name, value) VALUES (\"lock\", 1)');"
        " touch($argv[2]); for ($i = 0; $i < 600 && !file_exists($argv[3]); $i++) usleep(50000);"
        " $db->exec('ROLLBACK');";
    std::thread holder([&] { runCommand({"php", "-r", script, home.databasePath(), locked, release}, 60s); });
    // Without this wait the registration could arrive before the lock is taken.
    ASSERT_TRUE(waitFor([&] { return fileExists(locked); }));
    reply = registerAs(home, "127.0.0.9", 8081, "0badf00d");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "database unavailable\n");
    EXPECT_TRUE(home.waitForLog("registration from 127.0.0.9 failed: database is locked")) << home.log();
    // Only the existence of the file matters. Joining the holder afterwards ensures the lock is
    // gone before a registers again.
    writeFile(release, "");
    holder.join();

    EXPECT_TRUE(registerNow(home, a)) << home.log();
    EXPECT_THAT(internal(a.proxy, "/stats"), HasSubstr("\nAnon Proxy,0,ok,"));
}

}  // namespace
}  // namespace e2e
