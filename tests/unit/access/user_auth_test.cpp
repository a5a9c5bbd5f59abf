/*
 * Follows a proxy login from its Base64 text to the access decision: decoding, splitting into name
 * and password, checking by an external command, remembering successes and slowing down repeated
 * failures. The commands are small shell scripts in the test server's directory, and the files
 * they leave show how often they ran and with which arguments. A login usually takes two passes:
 * authenticateUser starts or joins a command and leaves the request waiting, settleLogin drives
 * the jobs until none is left, and a second evaluation takes the verdict. The last fixture does
 * the same through a config file and checkAccess.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <algorithm>
#include <functional>
#include <vector>

#include "access/config.h"
#include "access/rule_eval.h"
#include "access/user_auth.h"
#include "access_fixture.h"
#include "http/access_answer.h"
#include "http/exchange.h"
#include "http/message_pages.h"

namespace marrowfen {

namespace {

std::string base64(const std::string& plain) {
    // Every started group of three bytes takes four characters, and EVP_EncodeBlock adds a zero
    // byte that its result does not count. For the nine bytes of "user:pass" that is 4 * 3 + 1 =
    // 13 bytes of room and a result of 12.
    std::vector<unsigned char> out(4 * ((plain.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                            static_cast<int>(plain.size()));
    return std::string(reinterpret_cast<char*>(out.data()), n);
}

// NUL-separated arguments the stand-in command received.
std::vector<std::string> receivedArgs(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    // Each argument ends with a NUL, so an empty last argument still gives an entry: the bytes
    // "a", NUL, NUL become {"a", ""}. A file that does not exist gives an empty list.
    for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
        args.push_back(all.substr(start, end - start));
    }
    return args;
}

TEST(Base64, DecodesGroupsOfFour) {
    TestServer server;
    initBase64();
    struct Case {
        std::string text;
        std::string decoded;  // as a zero-terminated text
        // Counts three bytes per group of four without taking padding off, so "YQ==" gives 3
        // although the text is just "a". An "=" decodes as zero bits, which is why "=AAA" starts
        // with a NUL and reads as empty text.
        int32_t count;
    } cases[] = {
        {base64("user:pass"), "user:pass", 9},
        {"YQ==", "a", 3},
        {"YWI=", "ab", 3},
        {"YWJj", "abc", 3},
        {"", "", 0},
        {"=AAA", "", 3},
        {"+/+/", "\xfb\xff\xbf", 3},
    };
    for (const Case& c : cases) {
        char out[511];
        // The filler makes a missing terminator visible: the text read back would run on into the
        // z's.
        memset(out, 'z', sizeof out);
        EXPECT_EQ(decodeBase64(*server, out, sizeof out, c.text.c_str()), c.count) << c.text;
        EXPECT_EQ(std::string(out), c.decoded) << c.text;
    }
    EXPECT_EQ(server.log(), "");
}

TEST(Base64, RejectsWhatIsNotBase64) {
    TestServer server;
    // The message shows the four places of the faulty group, "*" for a usable character and "?"
    // for an illegal or absent one. In "YWJj1" the first group is fine and the second has only its
    // first character, hence "*,?,?,?".
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        // Not one byte of the credentials reaches the log, only where the fault is.
        {"YWJj1", "illegal character in stream, *,?,?,?\n"},  // not a multiple of four
        {"YW!j", "illegal character in stream, *,*,?,*\n"},
        {"YWJj\x01YWJ", "illegal character in stream, ?,*,*,*\n"},
        {"YWJjYW=", "illegal character in stream, *,*,*,?\n"},
    };
    for (const Case& c : cases) {
        server.clearLog();
        char out[511];
        EXPECT_EQ(decodeBase64(*server, out, sizeof out, c.text), -1) << c.text;
        // Exactly one message: decoding stops reporting after the first faulty group.
        EXPECT_EQ(server.count(c.message), 1) << c.text << server.log();
    }
}

TEST(Base64, LongInputStopsAtTheOutputSize) {
    TestServer server;
    std::string huge(6000, 'Q');
    std::vector<char> out(511);
    // Input that is too long is cut at whole groups and is no error here. A size of 511 leaves 510
    // bytes beside the terminator, which is 170 groups of three; a size of 7 holds two groups.
    EXPECT_EQ(decodeBase64(*server, out.data(), 511, huge.c_str()), 510);
    EXPECT_EQ(out[510], '\0');
    std::vector<char> small(7);
    EXPECT_EQ(decodeBase64(*server, small.data(), 7, huge.c_str()), 6);
    EXPECT_EQ(small[6], '\0');
}

TEST(Credentials, SplitAtTheFirstColonWithoutCuttingAnything) {
    TestServer server;
    std::string longest(kMaxLoginPassword, 'p');
    // Unlike the count of decodeBase64, the length here leaves out what the final padding stands
    // for. "YTpi=A==" decodes to "a:b" and three NULs, and the two closing "=" take two of them
    // off, so the password is "b" and one NUL.
    struct Case {
        std::string text;
        bool ok;
        std::string user;
        std::string password;
    } cases[] = {
        {base64("alice:secret"), true, "alice", "secret"},
        {base64("alice:se:cret"), true, "alice", "se:cret"},
        {base64(":"), true, "", ""},
        {base64("o'b r;x:p w"), true, "o'b r;x", "p w"},
        {base64("no colon"), false, "", ""},
        // A NUL is kept as a byte, for loginAcceptable to refuse.
        {base64(std::string("a\0b:c", 5)), true, std::string("a\0b", 3), "c"},
        {base64(std::string("a:b\0c", 5)), true, "a", std::string("b\0c", 3)},
        {"YTpi=A==", true, "a", std::string("b\0", 2)},  // an "=" inside stands for a NUL
        {base64(std::string(kMaxLoginUser, 'u') + ":" + longest), true, std::string(kMaxLoginUser, 'u'), longest},
        {base64(std::string(kMaxLoginUser, 'u') + ":" + longest + "xyzw"), false, "", ""},  // too long to pass whole
        {"!!!!", false, "", ""},
    };
    for (const Case& c : cases) {
        // Filled beforehand, so that a part left untouched would show. For ":" both must be
        // overwritten with empty strings.
        std::string user = "stale", password = "stale";
        EXPECT_EQ(splitCredentials(*server, c.text.c_str(), &user, &password), c.ok) << c.text.substr(0, 40);
        // After a refusal the contents of both strings are left open.
        if (!c.ok) continue;
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
    }
}

TEST(Credentials, NamesAndPasswordsTheCommandMustNotSee) {
    // The name is held to stricter rules than the password: no control characters and no leading
    // hyphen, while a hyphen further in is fine. Both length limits are inclusive, as the pairs at
    // the limit and one above it show.
    struct Case {
        std::string user;
        std::string password;
        bool acceptable;
    } cases[] = {
        {"alice", "secret", true},
        {"", "", true},
        {"o'b r;x", "p w\"$HOME", true},
        {"a-b", "-p", true},
        {"-alice", "secret", false},  // would pass for an option
        {"--help", "", false},
        {"al\tice", "secret", false},
        {"alice\n", "secret", false},
        {"al\x7f", "secret", false},
        {std::string("a\0b", 3), "secret", false},
        {"alice", std::string("se\0cret", 7), false},
        {"alice", "tab\tand\nline", true},  // only a NUL cannot travel as an argument
        {std::string(kMaxLoginUser, 'u'), std::string(kMaxLoginPassword, 'p'), true},
        {std::string(kMaxLoginUser + 1, 'u'), "p", false},
        {"u", std::string(kMaxLoginPassword + 1, 'p'), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loginAcceptable(c.user, c.password), c.acceptable) << c.user.substr(0, 20);
    }
}

// Tries for about five seconds, 500 rounds of 10 ms, and looks one last time after the final
// pause. The poll call without descriptors serves only as a sleep.
bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; i++) {
        if (condition()) return true;
        poll(nullptr, 0, 10);
    }
    return condition();
}

// Lets the login commands that run in the background answer; answers the
// requests that waited for them.
std::vector<Connection*> settleLogin(ServerState& server) {
    // Kept across all turns of the loop, so it gathers each connection that becomes ready, in the
    // order reported.
    std::vector<Connection*> ready;
    while (loginCommandsRunning(server) + loginCommandsQueued(server) > 0) {
        // Collected anew each turn, because commands end and queued ones start in between.
        std::vector<int> fds;
        loginWaitFds(server, &fds);
        std::vector<pollfd> watched;
        for (int fd : fds) watched.push_back({fd, POLLIN, 0});
        int32_t limit = loginPollLimitMs(server);
        // Sleeps at most 20 ms: a limit of 5 is used as it is, while 300 or a negative one becomes
        // 20. The loop itself has no deadline, so it relies on each script ending or being killed.
        poll(watched.data(), watched.size(), limit < 0 || limit > 20 ? 20 : limit);
        runLoginJobs(server, &ready);
    }
    return ready;
}

// A stand-in authentication command written into the test's directory.
class AuthCommand : public ::testing::Test {
protected:
    TestServer server;
    std::string script;

    void SetUp() override {
        script = (server.dir / "check.sh").string();
        // In the stat line descriptor 3 is made a copy of standard output before that is
        // redirected, so mode.txt holds the permission bits of the file the server gave the
        // command for its output. The last line sets the exit status: zero only for exactly this
        // name and password. The relative file names rely on the command running in server.dir.
        writeScript(
            "printf '%s\\0' \"$@\" > args.bin\n"
            "stat -L -c %a /proc/self/fd/3 3>&1 > mode.txt\n"
            "echo run >> runs.txt\n"
            "[ \"$1\" = \"--user=o'b r;x\" ] && [ \"$2\" = '--pass=p w\"$HOME' ]\n");
    }
    void writeScript(const std::string& body) {
        server.write("check.sh", "#!/bin/sh\n" + body);
        // The script is started as a program of its own, so it needs the execute bit. Rewriting it
        // keeps the path, and with it the command text a remembered login is stored under.
        chmod(script.c_str(), 0700);
    }
    // Each run of a counting script appends one line. Before the first run there is no file, and
    // the count is 0.
    int runs() {
        std::ifstream in(server.dir / "runs.txt");
        int n = 0;
        for (std::string line; std::getline(in, line);) n++;
        return n;
    }
    bool exists(const char* name) { return std::filesystem::exists(server.dir / name); }
    // Whether any output file of a command is left in the directory.
    bool outputLeft() {
        for (const auto& entry : std::filesystem::directory_iterator(server.dir))
            if (entry.path().filename().string().rfind("authCmd", 0) == 0) return true;
        return false;
    }
    std::string read(const char* name) {
        std::ifstream in(server.dir / name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(AuthCommand, RunsWithoutAShellWithEachPlaceholderOneArgument) {
    // The server splits the command line itself: quotes group words and are removed, and a
    // placeholder may stand inside an argument. The third %s has nothing to carry here and becomes
    // empty, which leaves "--domain=".
    std::string command = script + " --user=%s --pass=%s --domain=%s 'two words' \"a'b\"";
    EXPECT_TRUE(runAuthCommand(*server, command.c_str(), "o'b r;x", "p w\"$HOME"));
    EXPECT_EQ(receivedArgs(server.dir / "args.bin"),
              (std::vector<std::string>{"--user=o'b r;x", "--pass=p w\"$HOME", "--domain=", "two words", "a'b"}));
    EXPECT_EQ(read("mode.txt"), "600\n");
    EXPECT_FALSE(outputLeft());
}

TEST_F(AuthCommand, FailuresLeaveNoOutputFile) {
    std::string command = script + " --user=%s --pass=%s";
    // Each call fails in a different way: a nonzero exit status, a program that does not exist, an
    // empty command and, further down, a script that ends by a signal and so has no exit status.
    EXPECT_FALSE(runAuthCommand(*server, command.c_str(), "o'b r;x", "wrong"));
    EXPECT_FALSE(runAuthCommand(*server, (server.dir / "missing").c_str(), "u", "p"));
    EXPECT_FALSE(runAuthCommand(*server, "", "u", "p"));
    writeScript("kill -9 $$\n");
    EXPECT_FALSE(runAuthCommand(*server, script.c_str(), "u", "p"));
    EXPECT_FALSE(outputLeft());
}

TEST_F(AuthCommand, CommandPastItsLimitIsKilled) {
    // With exec the sleep takes over the shell's process, so killing the command ends the sleep
    // too and leaves no child behind.
    writeScript("echo started > started.txt\nexec sleep 30\n");
    EXPECT_FALSE(runAuthCommandWithin(*server, script.c_str(), "u", "p", 300));
    EXPECT_TRUE(exists("started.txt"));  // refused because it was killed, not because it never ran
    EXPECT_FALSE(outputLeft());
}

TEST_F(AuthCommand, OutputLinesGoToTheErrorLog) {
    // Covers a line ending in CR LF, an empty line and text on stderr. The carriage return is
    // dropped, the empty line gives no message, and stderr is logged just like stdout, even though
    // the command succeeds.
    writeScript("printf 'first line\\r\\n\\nsecond line\\n'\necho on stderr >&2\n");
    ASSERT_TRUE(runAuthCommand(*server, script.c_str(), "u", "p"));
    EXPECT_EQ(server.count("Auth command error: first line\n"), 1);
    EXPECT_EQ(server.count("Auth command error: second line\n"), 1);
    EXPECT_EQ(server.count("Auth command error: on stderr\n"), 1);
    EXPECT_EQ(server.count("Auth command error: \n"), 0);
}

// Calls authenticateUser directly with a hand-made 'is not' condition inside a Block rule, without
// a config file. login() plays a whole request, while startWaiting() stops at the point where the
// request waits.
class Login : public AuthCommand {
protected:
    std::unique_ptr<TestClient> c;
    UpstreamConnection upstream{};
    RuleCondition condition{};
    RuleEvaluation context{};
    AccessRule blockRule{};

    void SetUp() override {
        // Has to come first: it sets the script path that writeScript and the condition's command
        // are built from.
        AuthCommand::SetUp();
        writeScript("echo run >> runs.txt\n[ -f slow ] && sleep 1\n[ \"$1\" = alice ] && [ \"$2\" = secret ]\n");
        c = std::make_unique<TestClient>(server.s, "http://a.example/", "http", "a.example", 0, "/");
        // The name given at login is noted on the partner connection, where
        // BadCredentialsNeverRunTheCommand reads it back.
        c->c.partner = &upstream;
        condition.type = COND_USER_AUTH;
        condition.op = OP_IS_NOT;
        // Allocated with strdup because TearDown releases it with free; a test that replaces the
        // value must keep to that.
        condition.value = strdup((script + " %s %s %s").c_str());
        blockRule.action = ACT_BLOCK;
        context.rule = &blockRule;
        context.connection = c->get();
        context.condition = &condition;
    }
    void TearDown() override {
        // Ends commands a test may have left running before the condition they were started for
        // loses its value.
        endLoginCommands(*server);
        free(condition.value);
    }

    // One evaluation of the condition as a new request makes it: when the
    // command has to answer, the request waits and is evaluated again.
    bool login(const std::string& credentials) {
        c->c.credentials = credentials;
        // A verdict left from the previous login would otherwise answer for this one, since all
        // logins of a test use the same connection.
        c->c.loginVerdicts.clear();
        context.authFailed = 0;
        context.mayWait = 1;
        context.loginPending = 0;
        bool ok = authenticateUser(c->get(), &context, &condition);
        // No wait means the answer was there at once, from a remembered login or by a refusal
        // before any command was started.
        if (!context.loginPending) return ok;
        EXPECT_FALSE(ok);
        EXPECT_EQ(context.authFailed, 0);  // waiting is no refusal
        EXPECT_EQ(settleLogin(*server), std::vector<Connection*>{c->get()});
        EXPECT_NE(c->c.phase, Phase::WaitingForLogin);
        context.loginPending = 0;
        // The second pass finds the verdict on the connection and must not ask to wait again.
        ok = authenticateUser(c->get(), &context, &condition);
        EXPECT_EQ(context.loginPending, 0);
        return ok;
    }
    TableEntry* cached() {
        // The key is the Base64 text followed directly by the condition's command, so the same
        // login under another command is a separate entry.
        std::string key = base64("alice:secret") + condition.value;
        return tableFind(&server->authCache, key.c_str());
    }
    // Starts a request's login and leaves it waiting.
    void startWaiting(Connection* r, const std::string& credentials) {
        // The login must really need a command: with a remembered one authenticateUser would
        // answer at once and the checks below would fail.
        r->credentials = credentials;
        RuleEvaluation waiting{};
        waiting.mayWait = 1;
        waiting.rule = &blockRule;
        EXPECT_FALSE(authenticateUser(r, &waiting, &condition));
        EXPECT_EQ(waiting.loginPending, 1);
        EXPECT_EQ(r->phase, Phase::WaitingForLogin);
    }
};

TEST_F(Login, SuccessIsRememberedForFiveMinutes) {
    // The leading blanks must not become part of the key, or the next login would not find the
    // entry and the command would run twice.
    EXPECT_TRUE(login("  " + base64("alice:secret")));
    EXPECT_TRUE(login(base64("alice:secret")));
    EXPECT_EQ(runs(), 1);
    ASSERT_NE(cached(), nullptr);
    EXPECT_STREQ(cached()->value, "alice");
    // Makes the entry exactly kAuthCacheSeconds old, which already counts as expired, so the next
    // login runs the command again.
    cached()->stamp -= kAuthCacheSeconds;
    EXPECT_TRUE(login(base64("alice:secret")));
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(context.authFailed, 0);
    EXPECT_FALSE(outputLeft());
}

TEST_F(Login, RefusalRemovesTheRememberedLogin) {
    ASSERT_TRUE(login(base64("alice:secret")));
    // While the entry was fresh the changed script would not even be asked. Ageing it forces a new
    // run, whose refusal must also take the old entry away.
    cached()->stamp -= kAuthCacheSeconds;
    writeScript("echo run >> runs.txt\nexit 1\n");  // the password was changed
    EXPECT_FALSE(login(base64("alice:secret")));
    EXPECT_EQ(cached(), nullptr);
    EXPECT_EQ(context.authFailed, 1);
}

TEST_F(Login, BadCredentialsNeverRunTheCommand) {
    // The explicit length keeps the NUL, where a plain literal would end: five letters, the NUL,
    // the colon and six more letters make 13.
    std::string nul = base64(std::string("alice\0:secret", 13));
    for (const std::string& credentials :
         {std::string("not base64!"), base64("alice"), std::string(5000, 'A'), nul, base64("-alice:secret"),
          base64(std::string("alice:sec\0ret", 13)), base64("bob:secret")}) {
        EXPECT_FALSE(login(credentials)) << credentials.substr(0, 40);
        EXPECT_EQ(context.authFailed, 1);
    }
    EXPECT_EQ(runs(), 1);  // only bob reached the command
    // A request without credentials counts as a failed login as well, though there is nothing to
    // check.
    c->c.credentials.clear();
    context.authFailed = 0;
    EXPECT_FALSE(authenticateUser(c->get(), &context, &condition));
    EXPECT_EQ(context.authFailed, 1);
    // Neither the name nor the password reaches the error log; the name
    // as given, even a refused one, goes to the access log.
    EXPECT_EQ(server.log().find("secret"), std::string::npos);
    EXPECT_EQ(server.log().find("bob"), std::string::npos);
    ASSERT_FALSE(upstream.authUser.empty());
    // Bob came last in the list, and the request without credentials after him did not clear the
    // name.
    EXPECT_EQ(upstream.authUser, "bob");
}

TEST_F(Login, LongestPasswordReachesTheCommandWhole) {
    std::string password(kMaxLoginPassword, 'p');
    // Differing first and last characters reveal a password that lost or shifted an end, which a
    // run of equal letters would hide.
    password[0] = 'x';
    password.back() = 'y';
    writeScript("printf '%s\\0' \"$@\" > args.bin\n");
    EXPECT_TRUE(login(base64("alice:" + password)));
    EXPECT_EQ(receivedArgs(server.dir / "args.bin"), (std::vector<std::string>{"alice", password, ""}));
}

// Requests for one login share its command; another login runs beside it.
TEST_F(Login, RequestsForOneLoginShareOneCommand) {
    TestClient same(server.s, "http://a.example/", "http", "a.example", 0, "/");
    TestClient other(server.s, "http://a.example/", "http", "a.example", 0, "/");
    TestClient gone(server.s, "http://a.example/", "http", "a.example", 0, "/");
    // Two commands serve four requests: three join the one for alice, and bob gets his own.
    // Forgetting the last client must drop only that waiter, not the command it shares.
    startWaiting(c->get(), base64("alice:secret"));
    startWaiting(same.get(), base64("alice:secret"));
    startWaiting(other.get(), base64("bob:secret"));
    startWaiting(gone.get(), base64("alice:secret"));
    forgetLoginWaiter(*server, gone.get());  // the client left meanwhile
    std::vector<Connection*> ready = settleLogin(*server);
    std::vector<Connection*> waited = {c->get(), same.get(), other.get()};
    // Either command may finish first, so both lists are sorted before they are compared.
    std::sort(ready.begin(), ready.end());
    std::sort(waited.begin(), waited.end());
    EXPECT_EQ(ready, waited);  // in the order the commands ended
    EXPECT_EQ(runs(), 2);
    // No longer a waiter, it must not be handed the answer either.
    EXPECT_TRUE(gone->loginVerdicts.empty());

    // Every later pass of these requests takes the answer they got.
    writeScript("echo run >> runs.txt\nexit 0\n");
    for (Connection* r : {c->get(), same.get(), other.get()}) {
        // The script now accepts everyone, so a fresh run would let bob in. His refusal shows that
        // the stored verdict is used, whether or not the caller may wait.
        for (bool mayWait : {true, false}) {
            RuleEvaluation again{};
            again.mayWait = mayWait;
            again.rule = &blockRule;
            EXPECT_EQ(authenticateUser(r, &again, &condition), r != other.get());
            EXPECT_EQ(again.loginPending, 0);
        }
    }
    EXPECT_EQ(loginCommandsQueued(*server) + loginCommandsRunning(*server), 0);
    EXPECT_EQ(runs(), 2);
}

// A client closed while its login command runs is destroyed as a waiter:
// the closing mark stands over its wait, and the answer must not find it.
TEST_F(Login, AClosingWaiterLeavesTheCommandWhenItGoes) {
    // Made directly and not through TestClient, because the test destroys the connection itself.
    Connection* r = newConnection(*server.s, nullptr);
    startWaiting(r, base64("alice:secret"));
    enterClosing(r);
    destroyConnection(r);
    // The command still runs to its end, but there is no one left to report as ready.
    EXPECT_TRUE(settleLogin(*server).empty());
}

// At most maxLoginCommands run at once, and one address holds at most half
// of them, so its guesses leave room for the others' logins.
TEST_F(Login, CommandsRunSideBySideWithinTheLimits) {
    // Half of four lets each address hold two commands. Carol is the third from address 1 and
    // stays queued; dave and erin then fill the remaining two places, so frank waits although his
    // address holds none.
    server->maxLoginCommands = 4;
    // Each command notes its name and then holds its place until the file "go" appears, so the
    // numbers below cannot change while they are checked.
    writeScript("echo \"$1\" >> runs.txt\nwhile [ ! -f go ]; do sleep 0.01; done\n[ \"$1\" = alice ]\n");
    struct Request {
        const char* user;
        uint32_t addr;
        bool starts;  // before any command has ended
    } requests[] = {
        {"alice", 1, true}, {"bob", 1, true},  {"carol", 1, false},
        {"dave", 2, true},  {"erin", 2, true}, {"frank", 3, false},
    };
    std::vector<std::unique_ptr<TestClient>> clients;
    for (const Request& r : requests) {
        clients.push_back(std::make_unique<TestClient>(server.s, "http://a.example/", "http", "a.example", 0, "/"));
        clients.back()->c.remoteAddr = ipv4Address(r.addr);
        startWaiting(clients.back()->get(), base64(std::string(r.user) + ":pw"));
    }
    std::vector<Connection*> ready;
    runLoginJobs(*server, &ready);
    EXPECT_EQ(loginCommandsRunning(*server), 4);
    EXPECT_EQ(loginCommandsQueued(*server), 2);
    // A command counts as running as soon as it is started, but its line in runs.txt comes a
    // little later.
    ASSERT_TRUE(waitUntil([&] { return runs() == 4; }));
    std::string started = read("runs.txt");
    for (const Request& r : requests) {
        EXPECT_EQ(started.find(std::string(r.user) + "\n") != std::string::npos, r.starts) << r.user;
    }
    // Releases the four running commands. The two queued ones find the file already there and end
    // without waiting.
    server.write("go", "");
    ready = settleLogin(*server);
    // Six here also means that no request was reported ready before the release.
    EXPECT_EQ(ready.size(), 6u);
    EXPECT_EQ(runs(), 6);
    ASSERT_EQ(clients[0]->c.loginVerdicts.size(), 1u);
    EXPECT_TRUE(clients[0]->c.loginVerdicts[0].valid);
    ASSERT_EQ(clients[5]->c.loginVerdicts.size(), 1u);
    EXPECT_FALSE(clients[5]->c.loginVerdicts[0].valid);
}

TEST_F(Login, CommandPastItsLimitIsKilledAndRefuses) {
    writeScript("echo started > started.txt\nexec sleep 30\n");
    // Set before the login, so that the command started below falls under the short limit.
    setLoginCommandLimitMs(*server, 200);
    c->c.credentials = base64("alice:secret");
    context.mayWait = 1;
    EXPECT_FALSE(authenticateUser(c->get(), &context, &condition));
    EXPECT_EQ(settleLogin(*server), std::vector<Connection*>{c->get()});
    EXPECT_TRUE(exists("started.txt"));  // refused because it was killed, not because it never ran
    std::vector<int> fds;
    loginWaitFds(*server, &fds);
    // The descriptors of a killed command must be gone from the set the server polls.
    EXPECT_TRUE(fds.empty());
    // The new evaluation has mayWait at 0, so the refusal has to come from the verdict the kill
    // left and not from another wait.
    context = RuleEvaluation{};
    context.rule = &blockRule;
    EXPECT_FALSE(authenticateUser(c->get(), &context, &condition));
    EXPECT_EQ(context.authFailed, 1);
    EXPECT_EQ(cached(), nullptr);
    EXPECT_FALSE(outputLeft());
}

// Callers that cannot hold the request back (the internal commands) count
// the login as not valid yet; the command still runs for the next request.
TEST_F(Login, CallerThatCannotWaitIsRefusedUntilTheCommandHasAnswered) {
    c->c.credentials = base64("alice:secret");
    // The context still has its zeroed mayWait, which is what makes this caller one that cannot
    // wait.
    EXPECT_FALSE(authenticateUser(c->get(), &context, &condition));
    EXPECT_EQ(context.authFailed, 1);
    EXPECT_NE(c->c.phase, Phase::WaitingForLogin);
    // The command ends here, but no request was held back for it, so none becomes ready.
    EXPECT_TRUE(settleLogin(*server).empty());
    c->c.loginVerdicts.clear();  // the next request
    context.authFailed = 0;
    // With the verdicts cleared and waiting still not allowed, this success can come only from the
    // remembered login.
    EXPECT_TRUE(authenticateUser(c->get(), &context, &condition));
    EXPECT_EQ(runs(), 1);
}

TEST_F(Login, FailureInsideAnAndRuleIsNoLoginRequest) {
    // The context points at this same rule object, so the change reaches the evaluation. Inside an
    // And rule the failed condition is reported only by the return value, and authFailed stays 0.
    blockRule.action = ACT_AND;
    EXPECT_FALSE(login(base64("alice:wrong")));
    EXPECT_EQ(context.authFailed, 0);
}

TEST_F(Login, ConditionWithoutCommand) {
    // The old text is released and the new one allocated the same way, so TearDown can free it as
    // usual.
    free(condition.value);
    condition.value = strdup("");
    EXPECT_FALSE(login(base64("alice:secret")));
    EXPECT_EQ(context.authFailed, 0);
    EXPECT_EQ(server.count("err: no command for user auth\n"), 1);
}

// After ten failures within a minute an address waits a second more per
// failure, thirty at most; the failures age out, and no other address waits.
TEST(LoginThrottle, WaitGrowsWithRecentFailuresOfOneAddress) {
    TestServer server;
    const IpAddress addr = ipv4Address(htonl(0x0a000001));
    const IpAddress other = ipv4Address(htonl(0x0a000002));
    // From the tenth failure on the delay is (failures - 9) seconds: 25 give 16000 ms, 39 reach
    // 30000 and 60 stay there. With twelve failures at 0 to 11 ms, a look at window + 1 drops
    // those at 0 and 1, so an age of exactly the window is already too old, and the ten left give
    // 1000.
    struct Case {
        int failures;  // at 1 ms apart, starting at 0
        int64_t at;    // when the next attempt comes
        int64_t delayMs;
    } cases[] = {
        {0, 100, 0},
        {9, 100, 0},
        {10, 100, 1000},
        {11, 100, 2000},
        {25, 100, 16000},
        {39, 100, 30000},
        {60, 100, 30000},
        {12, kLoginFailureWindowMs + 1, 1000},  // two of them are older than a minute
        {12, kLoginFailureWindowMs + 12, 0},
    };
    for (const Case& t : cases) {
        // Also clears the noted failures. Without it the nine of one case would add to the ten of
        // the next.
        endLoginCommands(*server);
        for (int i = 0; i < t.failures; i++) noteLoginFailure(*server, addr, i);
        EXPECT_EQ(loginDelayMs(*server, addr, t.at), t.delayMs) << t.failures << " failures";
        EXPECT_EQ(loginDelayMs(*server, other, t.at), 0);
    }
    endLoginCommands(*server);
    // Only the failures of the last minute count: the first five age out.
    for (int i = 0; i < 15; i++) noteLoginFailure(*server, addr, i < 5 ? 0 : 30000);
    // All 15 failures count at first, 15 - 9 = 6 seconds. Once the five from time 0 are out, ten
    // remain and give one second.
    EXPECT_EQ(loginDelayMs(*server, addr, 30000), 6000);
    EXPECT_EQ(loginDelayMs(*server, addr, kLoginFailureWindowMs + 1), 1000);
}

// Takes the rules from a written config and asks checkAccess, so the answer sent to the client can
// be checked along with the decision.
class LoginRule : public AuthCommand {
protected:
    void rules(const std::string& block) {
        server.write("config.php", "'access' (" + block + ")");
        ASSERT_EQ(readConfig(*server), 1);
    }
    // The bytes queued for the client and not yet sent lie between start and end. They may hold
    // NULs, so the length is given.
    std::string output(Connection* c) { return std::string(c->out.data + c->out.start, c->out.end - c->out.start); }
    // checkAccess as the router calls it: again once the command answered.
    int32_t decide(Connection* c) {
        int32_t answer = checkAccess(c);
        // A login that is already remembered or is refused without a command is decided on the
        // first call, and the settling is skipped.
        if (answer == ACCESS_WAITING) {
            EXPECT_EQ(settleLogin(*server), std::vector<Connection*>{c});
            answer = checkAccess(c);
        }
        return answer;
    }
};

TEST_F(LoginRule, MissingLoginAsksForOneAndSocksGetsItsFailureReply) {
    writeScript("[ \"$1\" = alice ] && [ \"$2\" = secret ]\n");
    // With 'is not' the Block rule applies when the login fails. A valid login leaves the list
    // without a matching rule, hence ACCESS_NO_DECISION, and the rule's argument shows up as text
    // on the refusal page.
    rules("(('User Auth' 'is not' '" + script + " %s %s') 'Block' 'Ask the office')");
    struct Case {
        const char* credentials;  // null: no header
        uint32_t flags;
        int32_t answer;
        std::string inOutput;
    } cases[] = {
        {nullptr, 0, ACCESS_ANSWERED,
         "HTTP/1.0 407 Proxy login required\r\n"
         "Proxy-Authenticate: Basic realm=\"Please login to the proxy\"\r\n"},
        {"####", 0, ACCESS_ANSWERED, "Wrong username or password or domain group<p />Ask the office"},
        {"YWxcN1T6w3LerkR7", 0, ACCESS_NO_DECISION, ""},  // alice:secret
        {nullptr, CF_SOCKS, ACCESS_ANSWERED, std::string(kSocksFailureReply, sizeof kSocksFailureReply)},
        {nullptr, CF_SOCKS | CF_SOCKS4, ACCESS_ANSWERED, std::string(kSocks4FailureReply, sizeof kSocks4FailureReply)},
        {"YWxcN1T6w3LerkR7", CF_SOCKS, ACCESS_NO_DECISION, ""},
    };
    for (const Case& t : cases) {
        TestClient c(server.s, "http://a.example/", "http", "a.example", 0, "/");
        if (t.credentials) c->credentials = t.credentials;
        c->flags |= t.flags;
        EXPECT_EQ(decide(c.get()), t.answer) << (t.credentials ? t.credentials : "none") << " " << t.flags;
        std::string out = output(c.get());
        // Needs its own branch, since a search for an empty string succeeds in any output.
        if (t.inOutput.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(t.inOutput), std::string::npos) << out;
        }
    }
}

// Every pass of checkAccess takes the one answer: a wrong password in a
// chain or behind a label is refused once the command ran once.
TEST_F(LoginRule, EveryPassTakesTheOneAnswer) {
    writeScript("echo run >> runs.txt\n[ \"$1\" = alice ] && [ \"$2\" = secret ]\n");
    std::string login = "('User Auth' 'is not' '" + script + " %s %s')";
    // A failure inside the And rule is no login request, so the Block after it answers 403. In the
    // label list the failure counts as one, and the same wrong password is answered with 407.
    struct Case {
        std::string rules;
        const char* credentials;
        int32_t answer;
        const char* status;
    } cases[] = {
        {"(" + login + " 'And' '') (('Host' 'is' 'a.example') 'Block' '')", "alice:wrong", ACCESS_ANSWERED, "403"},
        {"(" + login + " 'And' '') (('Host' 'is' 'a.example') 'Block' '')", "alice:secret", ACCESS_NO_DECISION,
         nullptr},
        {"(" + login + " 'Label' 'out') (('Label' 'is' 'out') 'Block' '') (" + login + " 'No cache' '')", "alice:wrong",
         ACCESS_ANSWERED, "407"},
        {"(" + login + " 'Label' 'out') (('Label' 'is' 'out') 'Block' '')", "alice:secret", ACCESS_NO_DECISION,
         nullptr},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.rules + " " + t.credentials);
        // Two cases use the same valid login and command. The entry left by the first would answer
        // the second without a run, and the count below would be 0.
        tableClear(&server->authCache);
        std::filesystem::remove(server.dir / "runs.txt");
        rules(t.rules);
        TestClient c(server.s, "http://a.example/", "http", "a.example", 0, "/");
        c->credentials = base64(t.credentials);
        EXPECT_EQ(decide(c.get()), t.answer);
        std::string status = t.status ? std::string("HTTP/1.0 ") + t.status : "";
        // Only the start of the output is compared, as far as the status reaches; without a status
        // that is nothing, and the decision above is the check.
        EXPECT_EQ(output(c.get()).substr(0, status.size()), status);
        EXPECT_EQ(runs(), 1);
        EXPECT_EQ(loginCommandsQueued(*server) + loginCommandsRunning(*server), 0);
    }
}

}  // namespace

}  // namespace marrowfen
