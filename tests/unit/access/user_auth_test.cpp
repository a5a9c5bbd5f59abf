/*
 * Takes a login from its base64 text to the answer a client gets: decoding, splitting into name
 * and password, running an external command, remembering its answer and turning a refusal into a
 * reply. Shell scripts written into the test server's directory act as the command and leave small
 * files there that the tests read back. The fixtures build on this: one calls the command
 * directly, one evaluates a single condition, one goes through a configuration and checkAccess. A
 * login that needs the command takes two evaluations of the same request, with settleLogin between
 * them to collect the command's answer.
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

namespace marrowfen {

namespace {

// EVP_EncodeBlock writes four characters for every three input bytes or part of them, then a NUL
// that its return value does not count, hence the extra byte. The nine bytes of "user:pass" need 4
// * ((9 + 2) / 3) + 1 = 13 bytes of room and give n = 12.
std::string base64(const std::string& plain) {
    std::vector<unsigned char> out(4 * ((plain.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                            static_cast<int>(plain.size()));
    return std::string(reinterpret_cast<char*>(out.data()), n);
}

// NUL-separated arguments the stand-in command received.
std::vector<std::string> receivedArgs(const std::filesystem::path& file) {
    // An argument counts only once its closing NUL is found, so an empty argument is kept as an
    // empty string while text after the last NUL is dropped. The bytes a, NUL, NUL give "a" and
    // "".
    std::ifstream in(file, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
        args.push_back(all.substr(start, end - start));
    }
    return args;
}

TEST(Base64, DecodesGroupsOfFour) {
    TestServer server;
    initBase64();
    // The count goes by whole groups, three for each four characters, padding included: "YQ=="
    // reports 3 although only one byte carries text. That is why text and count are checked
    // separately. In "+/+/" the characters stand for 62, 63, 62 and 63, whose 24 bits are fb ff
    // bf.
    struct Case {
        std::string text;
        std::string decoded;  // as a zero-terminated text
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
        // With the buffer full of 'z', a decoder that forgot the closing NUL would give a longer
        // text than expected; this matters most for the empty input, which has no other byte to
        // write.
        memset(out, 'z', sizeof out);
        EXPECT_EQ(decodeBase64(*server, out, sizeof out, c.text.c_str()), c.count) << c.text;
        EXPECT_EQ(std::string(out), c.decoded) << c.text;
    }
    EXPECT_EQ(server.log(), "");
}

TEST(Base64, RejectsWhatIsNotBase64) {
    TestServer server;
    // The message has one mark for each character of the failing group, '*' for an accepted one
    // and '?' for an illegal one. In "YWJj1" the first group is fine and the second is '1'
    // followed by the end of the text, hence "*,?,?,?". A '=' is accepted by itself, so "YW="
    // fails only at the missing fourth character.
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
        // Emptied for each case so that the count of 1 below belongs to this text alone.
        server.clearLog();
        char out[511];
        EXPECT_EQ(decodeBase64(*server, out, sizeof out, c.text), -1) << c.text;
        EXPECT_EQ(server.count(c.message), 1) << c.text << server.log();
    }
}

TEST(Base64, LongInputStopsAtTheOutputSize) {
    TestServer server;
    // The 6000 characters would decode to 4500 bytes. A buffer of 511 holds 170 groups, 510 bytes,
    // plus the NUL; one of 7 holds two groups, 6 bytes, plus the NUL. Too much input is cut off
    // and is not an error, so the result is the count and not -1.
    std::string huge(6000, 'Q');
    std::vector<char> out(511);
    EXPECT_EQ(decodeBase64(*server, out.data(), 511, huge.c_str()), 510);
    EXPECT_EQ(out[510], '\0');
    std::vector<char> small(7);
    EXPECT_EQ(decodeBase64(*server, small.data(), 7, huge.c_str()), 6);
    EXPECT_EQ(small[6], '\0');
}

TEST(Credentials, SplitAtTheFirstColon) {
    TestServer server;
    // A null user with ok set means that only the result is checked in the loop; the contents of
    // that long case are compared after it. The text with a NUL inside needs its explicit length
    // of 5, since a plain literal would end at the NUL before it was encoded.
    struct Case {
        std::string text;
        bool ok;
        const char* user;
        const char* password;
    } cases[] = {
        {base64("alice:secret"), true, "alice", "secret"},
        {base64("alice:se:cret"), true, "alice", "se:cret"},
        {base64(":"), true, "", ""},
        {base64("o'b r;x:p w"), true, "o'b r;x", "p w"},
        {base64("no colon"), false, "", ""},
        {base64(std::string("a\0b:c", 5)), false, "", ""},  // the decoded text ends at the NUL
        {base64(std::string(400, 'u') + ":" + std::string(400, 'p')), true, nullptr, nullptr},
        {"!!!!", false, "", ""},
    };
    for (const Case& c : cases) {
        char user[kCredentialPartSize];
        char password[kCredentialPartSize];
        EXPECT_EQ(splitCredentials(*server, c.text.c_str(), user, password), c.ok) << c.text;
        if (c.ok && c.user) {
            EXPECT_STREQ(user, c.user);
            EXPECT_STREQ(password, c.password);
        }
    }
    char user[kCredentialPartSize];
    char password[kCredentialPartSize];
    // Index 6 is the entry with 400 'u' and 400 'p', so a case added ahead of it in the table
    // would shift this index.
    ASSERT_TRUE(splitCredentials(*server, cases[6].text.c_str(), user, password));
    // Decoding stops after 510 bytes: the user name and what fits of the password.
    EXPECT_EQ(std::string(user), std::string(400, 'u'));
    // The name takes 400 bytes and the colon one, which leaves 510 - 401 = 109 bytes for the
    // password.
    EXPECT_EQ(std::string(password), std::string(510 - 401, 'p'));
}

// Tries up to 500 times with a pause of 10 ms, so it gives up after about five seconds. poll
// without descriptors serves as the sleep. The condition is tried once more after the last pause
// so that a late success still counts.
bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; i++) {
        if (condition()) return true;
        poll(nullptr, 0, 10);
    }
    return condition();
}

// Lets the login command that runs in the background answer; answers the
// requests that waited for it.
std::vector<Connection*> settleLogin(ServerState& server) {
    std::vector<Connection*> ready;
    // The loop has no time limit of its own: it ends when finishLoginCommand clears loginJob. That
    // function is called on each turn even when poll only timed out, because the time limit of the
    // command is enforced there too. Without a descriptor to watch, poll gets a count of 0 and
    // just waits 20 ms.
    while (server.loginJob) {
        pollfd p{loginWaitFd(server), POLLIN, 0};
        poll(&p, p.fd >= 0 ? 1 : 0, 20);
        finishLoginCommand(server, ready);
    }
    return ready;
}

// A stand-in authentication command written into the test's directory.
class AuthCommand : public ::testing::Test {
protected:
    TestServer server;
    std::string script;

    // The default script records how it was called before it judges the login: its arguments in
    // args.bin, each ended by a NUL, the mode of the output file in mode.txt and one line per run
    // in runs.txt. Its last line decides the exit status, so only this one odd name and password
    // are accepted. The relative names work because the command runs in the server's directory.
    void SetUp() override {
        script = (server.dir / "check.sh").string();
        writeScript(
            "printf '%s\\0' \"$@\" > args.bin\n"
            "stat -c %a authCmd.log > mode.txt\n"
            "echo run >> runs.txt\n"
            "[ \"$1\" = \"--user=o'b r;x\" ] && [ \"$2\" = '--pass=p w\"$HOME' ]\n");
    }
    // The file is started directly and not handed to a shell, so it needs both the "#!" line and
    // the execute permission. Tests call this again to change the command's answer midway while
    // its path stays the same.
    void writeScript(const std::string& body) {
        server.write("check.sh", "#!/bin/sh\n" + body);
        chmod(script.c_str(), 0700);
    }
    // A missing runs.txt reads as 0 runs. Only scripts that append to that file are counted, so a
    // replacement script has to keep the "echo run" line if the test uses this number.
    int runs() {
        std::ifstream in(server.dir / "runs.txt");
        int n = 0;
        for (std::string line; std::getline(in, line);) n++;
        return n;
    }
    bool exists(const char* name) { return std::filesystem::exists(server.dir / name); }
    std::string read(const char* name) {
        std::ifstream in(server.dir / name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(AuthCommand, RunsWithoutAShellWithEachPlaceholderOneArgument) {
    // The name and password hold a quote, a semicolon, blanks and $HOME, which a shell would split
    // or expand; they must arrive unchanged. Quotes in the command text itself do group words, so
    // 'two words' is one argument. The third placeholder has no value here and leaves "--domain=".
    std::string command = script + " --user=%s --pass=%s --domain=%s 'two words' \"a'b\"";
    EXPECT_TRUE(runAuthCommand(*server, command.c_str(), "o'b r;x", "p w\"$HOME"));
    EXPECT_EQ(receivedArgs(server.dir / "args.bin"),
              (std::vector<std::string>{"--user=o'b r;x", "--pass=p w\"$HOME", "--domain=", "two words", "a'b"}));
    // The script ran stat on the file that receives its own output, so this shows the mode during
    // the run: readable and writable by the owner only.
    EXPECT_EQ(read("mode.txt"), "600\n");
    EXPECT_TRUE(exists("authCmd.log"));  // left for logAuthOutput
}

TEST_F(AuthCommand, FailuresRemoveTheOutputFile) {
    std::string command = script + " --user=%s --pass=%s";
    EXPECT_FALSE(runAuthCommand(*server, command.c_str(), "o'b r;x", "wrong"));
    EXPECT_FALSE(exists("authCmd.log"));
    EXPECT_FALSE(runAuthCommand(*server, (server.dir / "missing").c_str(), "u", "p"));
    EXPECT_FALSE(runAuthCommand(*server, "", "u", "p"));
    EXPECT_FALSE(exists("authCmd.log"));
    // A command ended by a signal has no exit status of its own and must count as a refusal, not
    // as status 0.
    writeScript("kill -9 $$\n");
    EXPECT_FALSE(runAuthCommand(*server, script.c_str(), "u", "p"));
}

TEST_F(AuthCommand, CommandPastItsLimitIsKilled) {
    // exec makes sleep take over the shell's process, so killing that one process ends the command
    // and no sleeping child stays behind. The 30 seconds are far beyond the limit of 300 ms.
    writeScript("echo started > started.txt\nexec sleep 30\n");
    EXPECT_FALSE(runAuthCommandWithin(*server, script.c_str(), "u", "p", 300));
    EXPECT_TRUE(exists("started.txt"));  // refused because it was killed, not because it never ran
    EXPECT_FALSE(exists("authCmd.log"));
}

TEST_F(AuthCommand, OutputLinesGoToTheErrorLog) {
    // Covers a line ended by CR LF, an empty line and one written to standard error. The CR has to
    // be stripped, the empty line gives no log entry, and standard error lands in the same file as
    // standard output.
    writeScript("printf 'first line\\r\\n\\nsecond line\\n'\necho on stderr >&2\n");
    ASSERT_TRUE(runAuthCommand(*server, script.c_str(), "u", "p"));
    logAuthOutput(*server);
    EXPECT_EQ(server.count("Auth command error: first line\n"), 1);
    EXPECT_EQ(server.count("Auth command error: second line\n"), 1);
    EXPECT_EQ(server.count("Auth command error: on stderr\n"), 1);
    EXPECT_EQ(server.count("Auth command error: \n"), 0);
    EXPECT_FALSE(exists("authCmd.log"));
}

// Evaluates one user condition against a connection without reading a configuration. The script
// accepts only alice with the password secret and notes each run, so that runs() tells whether an
// answer came from the command or was remembered.
class Login : public AuthCommand {
protected:
    std::unique_ptr<TestClient> c;
    Connection upstream{};
    RuleCondition condition{};
    RuleEvaluation context{};
    AccessRule blockRule{};

    void SetUp() override {
        AuthCommand::SetUp();
        writeScript("echo run >> runs.txt\n[ \"$1\" = alice ] && [ \"$2\" = secret ]\n");
        c = std::make_unique<TestClient>(server.s, "http://a.example/", "http", "a.example", 0, "/");
        // The name tried at login is noted on the partner connection, where
        // BadCredentialsNeverRunTheCommand reads it.
        c->c.partner = &upstream;
        condition.type = COND_USER_AUTH;
        condition.op = OP_IS_NOT;
        // Allocated with strdup because TearDown releases it with free; a test that replaces the
        // value has to free the old one and use strdup as well.
        condition.value = strdup((script + " %s %s %s").c_str());
        // The action matters for the outcome: a refused login sets authFailed under ACT_BLOCK but
        // not under ACT_AND.
        blockRule.action = ACT_BLOCK;
        context.rule = &blockRule;
        context.connection = c->get();
        context.condition = &condition;
    }
    void TearDown() override {
        // A test that stops early at a failed ASSERT can leave its command running, so the job is
        // ended here.
        endLoginCommand(*server);
        free(condition.value);
    }

    // One evaluation of the condition as a request makes it: when the
    // command has to answer, the request waits and is evaluated again.
    bool login(const std::string& credentials) {
        // The context is shared by all calls within a test, so each call first clears what the
        // previous one left in it.
        c->c.credentials = credentials;
        context.authFailed = 0;
        context.mayWait = 1;
        context.loginPending = 0;
        bool ok = authenticateUser(c->get(), &context, &condition);
        // No pending login means the answer was there at once: remembered, or refused without
        // asking the command.
        if (!context.loginPending) return ok;
        EXPECT_FALSE(ok);
        EXPECT_EQ(context.authFailed, 0);  // waiting is no refusal
        EXPECT_EQ(settleLogin(*server), std::vector<Connection*>{c->get()});
        EXPECT_EQ(c->c.loginWait, 0);
        context.loginPending = 0;
        // The second evaluation has to settle on the answer just collected. If it went pending
        // again, a request would wait forever.
        ok = authenticateUser(c->get(), &context, &condition);
        EXPECT_EQ(context.loginPending, 0);
        return ok;
    }
    TableEntry* cached() {
        // The key is the base64 text followed by the whole command text, so the same login under
        // another command is a separate entry. Leading blanks are not part of it, which is why the
        // first login in the next test, given with two blanks, is found here.
        std::string key = base64("alice:secret") + condition.value;
        return tableFind(&server->authCache, key.c_str());
    }
};

TEST_F(Login, SuccessIsRememberedForFiveMinutes) {
    EXPECT_TRUE(login("  " + base64("alice:secret")));
    EXPECT_TRUE(login(base64("alice:secret")));
    EXPECT_EQ(runs(), 1);
    ASSERT_NE(cached(), nullptr);
    EXPECT_STREQ(cached()->value, "alice");
    // Moves the entry back in time instead of waiting. Its age is now at least kAuthCacheSeconds,
    // which must already count as expired, so the next login runs the command a second time.
    cached()->stamp -= kAuthCacheSeconds;
    EXPECT_TRUE(login(base64("alice:secret")));
    EXPECT_EQ(runs(), 2);
    EXPECT_EQ(context.authFailed, 0);
    EXPECT_FALSE(exists("authCmd.log"));
}

TEST_F(Login, RefusalRemovesTheRememberedLogin) {
    ASSERT_TRUE(login(base64("alice:secret")));
    // Without this the remembered login would still answer and the changed script would not be
    // asked.
    cached()->stamp -= kAuthCacheSeconds;
    writeScript("echo run >> runs.txt\nexit 1\n");  // the password was changed
    EXPECT_FALSE(login(base64("alice:secret")));
    EXPECT_EQ(cached(), nullptr);
    EXPECT_EQ(context.authFailed, 1);
}

TEST_F(Login, BadCredentialsNeverRunTheCommand) {
    // The 13 bytes are "alice", a NUL and ":secret". The decoded text ends at the NUL, before the
    // colon, so there is nothing to split. The 5000 'A' decode to zero bytes and fail the same
    // way.
    std::string nul = base64(std::string("alice\0:secret", 13));
    for (const std::string& credentials :
         {std::string("not base64!"), base64("alice"), std::string(5000, 'A'), nul, base64("bob:secret")}) {
        EXPECT_FALSE(login(credentials)) << credentials.substr(0, 40);
        EXPECT_EQ(context.authFailed, 1);
    }
    EXPECT_EQ(runs(), 1);  // only bob reached the command
    // A request without credentials is evaluated directly, with authFailed cleared first so that
    // the check shows this call's own result.
    c->c.credentials.clear();
    context.authFailed = 0;
    EXPECT_FALSE(authenticateUser(c->get(), &context, &condition));
    EXPECT_EQ(context.authFailed, 1);
    // Neither the name nor the password reaches the error log; the name
    // as given, even a refused one, goes to the access log.
    EXPECT_EQ(server.log().find("secret"), std::string::npos);
    EXPECT_EQ(server.log().find("bob"), std::string::npos);
    ASSERT_FALSE(upstream.authUser.empty());
    // bob was the last name tried; the evaluation without credentials after it does not clear the
    // name.
    EXPECT_EQ(upstream.authUser, "bob");
}

// Requests that need the command while it runs wait for it; those for the
// same login take its answer, the others run it again afterwards.
TEST_F(Login, RequestsWaitForTheOneRunningCommand) {
    TestClient same(server.s, "http://a.example/", "http", "a.example", 0, "/");
    TestClient other(server.s, "http://a.example/", "http", "a.example", 0, "/");
    TestClient gone(server.s, "http://a.example/", "http", "a.example", 0, "/");
    same->credentials = base64("alice:secret");
    gone->credentials = base64("alice:secret");
    other->credentials = base64("bob:secret");
    std::vector<Connection*> all = {c->get(), same.get(), other.get(), gone.get()};
    c->c.credentials = base64("alice:secret");
    // The first request starts the command and the other three find it running. Each gets its own
    // evaluation, as separate requests would, while the command and its waiters are held by the
    // server.
    for (Connection* r : all) {
        RuleEvaluation waiting{};
        waiting.mayWait = 1;
        waiting.rule = &blockRule;
        EXPECT_FALSE(authenticateUser(r, &waiting, &condition));
        EXPECT_EQ(waiting.loginPending, 1);
        EXPECT_EQ(r->loginWait, 1);
    }
    forgetLoginWaiter(*server, gone.get());  // the client left meanwhile
    std::vector<Connection*> ready = settleLogin(*server);
    // The waiters come back in the order they arrived, without the one that left. The request with
    // bob's login is released too, although this run did not answer it, so that it can start its
    // own.
    EXPECT_EQ(ready, (std::vector<Connection*>{c->get(), same.get(), other.get()}));
    EXPECT_EQ(runs(), 1);
    // A verdict of 1 is an accepted login, -1 a refused one and 0 means none is held for this
    // connection.
    EXPECT_EQ(c->c.loginVerdict, 1);
    EXPECT_EQ(same->loginVerdict, 1);
    EXPECT_EQ(other->loginVerdict, 0);  // its login is still to be checked
    EXPECT_EQ(gone->loginVerdict, 0);

    RuleEvaluation again{};
    again.mayWait = 1;
    again.rule = &blockRule;
    EXPECT_TRUE(authenticateUser(same.get(), &again, &condition));
    // No run is active now, so this evaluation starts the second one, for bob.
    EXPECT_FALSE(authenticateUser(other.get(), &again, &condition));
    EXPECT_EQ(again.loginPending, 1);
    settleLogin(*server);
    EXPECT_EQ(runs(), 2);
    // The fresh evaluation has mayWait 0, yet nothing needs to wait: the refusal is already there.
    again = RuleEvaluation{};
    again.rule = &blockRule;
    EXPECT_FALSE(authenticateUser(other.get(), &again, &condition));
    EXPECT_EQ(again.authFailed, 1);
    // Back to 0 because the evaluation above used the verdict up, so it cannot decide a later
    // login on the same connection.
    EXPECT_EQ(other->loginVerdict, 0);
}

TEST_F(Login, CommandPastItsLimitIsKilledAndRefuses) {
    writeScript("echo started > started.txt\nexec sleep 30\n");
    c->c.credentials = base64("alice:secret");
    context.mayWait = 1;
    EXPECT_FALSE(authenticateUser(c->get(), &context, &condition));
    ASSERT_NE(server->loginJob, nullptr);
    EXPECT_LE(loginPollLimitMs(*server), kAuthCommandLimitMs);
    // Waits for the script to have started, so that the kill below hits a running command.
    ASSERT_TRUE(waitUntil([&] { return exists("started.txt"); }));
    // Puts the deadline in the past, so that a single call of finishLoginCommand kills the command
    // at once and the test need not sit out the real limit.
    server->loginJob->deadlineMs = 0;
    std::vector<Connection*> ready;
    finishLoginCommand(*server, ready);
    EXPECT_EQ(server->loginJob, nullptr);
    // With no job there is no descriptor to watch, which is reported as -1.
    EXPECT_EQ(loginWaitFd(*server), -1);
    EXPECT_EQ(c->c.loginVerdict, -1);
    context = RuleEvaluation{};
    context.rule = &blockRule;
    EXPECT_FALSE(authenticateUser(c->get(), &context, &condition));
    EXPECT_EQ(context.authFailed, 1);
    EXPECT_EQ(cached(), nullptr);
    EXPECT_FALSE(exists("authCmd.log"));
}

// Callers that cannot hold the request back (the internal commands) count
// the login as not valid yet; the command still runs for the next request.
TEST_F(Login, CallerThatCannotWaitIsRefusedUntilTheCommandHasAnswered) {
    // mayWait stays 0 from the fixture's initial context, which marks a caller that cannot be held
    // back.
    c->c.credentials = base64("alice:secret");
    EXPECT_FALSE(authenticateUser(c->get(), &context, &condition));
    EXPECT_EQ(context.authFailed, 1);
    EXPECT_EQ(c->c.loginWait, 0);
    // The connection was never entered as a waiter, so nobody is released when the command ends.
    // Its success is remembered all the same, and the next evaluation passes without a second run.
    EXPECT_TRUE(settleLogin(*server).empty());
    context.authFailed = 0;
    EXPECT_TRUE(authenticateUser(c->get(), &context, &condition));
    EXPECT_EQ(runs(), 1);
}

TEST_F(Login, FailureInsideAnAndRuleIsNoLoginRequest) {
    blockRule.action = ACT_AND;
    EXPECT_FALSE(login(base64("alice:wrong")));
    EXPECT_EQ(context.authFailed, 0);
}

TEST_F(Login, ConditionWithoutCommand) {
    // The fixture's command is freed before it is replaced, and TearDown frees the empty text in
    // its place. No command is started, so login evaluates once and the message appears once.
    free(condition.value);
    condition.value = strdup("");
    EXPECT_FALSE(login(base64("alice:secret")));
    EXPECT_EQ(context.authFailed, 0);
    EXPECT_EQ(server.count("err: no command for user auth\n"), 1);
}

// Goes through the real path of a request: a rule text read by readConfig, then checkAccess, then
// the bytes queued for the client.
class LoginRule : public AuthCommand {
protected:
    void rules(const std::string& block) {
        server.write("config.php", "'access' (" + block + ")");
        // ASSERT_EQ needs a function that returns void, and a failure here leaves this helper, not
        // the test that called it.
        ASSERT_EQ(readConfig(*server), 1);
    }
    std::string output(Connection* c) { return std::string(c->out.data + c->out.start, c->out.end - c->out.start); }
};

TEST_F(LoginRule, MissingLoginAsksForOneAndSocksNeverDoes) {
    writeScript("[ \"$1\" = alice ] && [ \"$2\" = secret ]\n");
    // The operator is 'is not', so the block applies to whoever is not logged in, and a valid
    // login passes without a decision. The last text is shown to the user, as the "####" case
    // checks.
    rules("(('User Auth' 'is not' '" + script + " %s %s') 'Block' 'Ask the office')");
    struct Case {
        const char* credentials;  // null: no header
        uint32_t flags;
        int32_t answer;
        const char* inOutput;
    } cases[] = {
        {nullptr, 0, ACCESS_ANSWERED,
         "HTTP/1.0 407 Proxy login required\r\n"
         "Proxy-Authenticate: Basic realm=\"Please login to the proxy\"\r\n"},
        {"####", 0, ACCESS_ANSWERED, "Wrong username or password or domain group<p />Ask the office"},
        {"YWxcN1T6w3LerkR7", 0, ACCESS_NO_DECISION, nullptr},  // alice:secret
        {nullptr, CF_SOCKS, ACCESS_NO_DECISION, nullptr},
    };
    for (const Case& t : cases) {
        TestClient c(server.s, "http://a.example/", "http", "a.example", 0, "/");
        if (t.credentials) c->credentials = t.credentials;
        c->flags |= t.flags;
        int32_t answer = checkAccess(c.get());
        // Only the well-formed login gets this far: the command has to run, so the first call
        // answers ACCESS_WAITING and the request is checked again once it has ended.
        if (answer == ACCESS_WAITING) {
            EXPECT_EQ(settleLogin(*server), std::vector<Connection*>{c.get()});
            answer = checkAccess(c.get());
        }
        EXPECT_EQ(answer, t.answer) << (t.credentials ? t.credentials : "none");
        std::string out = output(c.get());
        if (t.inOutput) {
            EXPECT_NE(out.find(t.inOutput), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST_F(LoginRule, FailedLoginInAChainIsRefusedNotAsked) {
    // The failed login makes the first condition true and the host makes the second one true, so
    // the chain blocks. As the login sits in an 'And' rule, the client gets a plain 403 and not
    // the 407 that asks for a password.
    rules("(('User Auth' 'is not' '" + script + " %s %s') 'And' '') (('Host' 'is' 'a.example') 'Block' '')");
    TestClient c(server.s, "http://a.example/", "http", "a.example", 0, "/");
    EXPECT_EQ(checkAccess(c.get()), ACCESS_ANSWERED);
    EXPECT_NE(output(c.get()).find("HTTP/1.0 403 Access blocked\r\n"), std::string::npos);
}

}  // namespace

}  // namespace marrowfen
