/*
 * Checks the import of host name lists into the access block of config.php, from single names up
 * to the whole command. Names are normalised and collected from list files,
 * composeBlocklistConfig() edits the config as text, and checkComposedConfig() compares the text
 * before and after. The composed text is then read back through readConfig(), so the rules that
 * the daemon would see decide, not how the text looks. The command tests run in a private working
 * directory and compare exit status, both output streams and the bytes of config.php.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/blocklist.h"
#include "access/config.h"
#include "access/rule_eval.h"
#include "access_fixture.h"

namespace marrowfen {

namespace {

// Binary mode keeps line ends as they are, so comparisons are byte for byte. A file that cannot be
// opened gives an empty string, not an error.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string shippedConfig() {
    // Found from the path of this source file. BlocklistCommand calls it while the private
    // directory is the working directory, so __FILE__ has to be an absolute path there.
    return readText(std::filesystem::path(__FILE__).parent_path() / "../../../conf/config.php");
}

// The result is the normalised name, or an empty string as the only sign of refusal. Names need at
// least two labels, and an IPv4 address passes because its parts look like labels.
TEST(BlocklistName, AcceptsHostNamesOnly) {
    struct Case {
        const char* text;
        const char* name;  // "" when refused
    } cases[] = {
        {"ads.example", "ads.example"},
        {"Ads.EXAMPLE.", "ads.example"},  // lower case, final dot dropped
        {"a_b-c.example", "a_b-c.example"},
        {"192.0.2.7", "192.0.2.7"},
        {"com", ""},  // one label would block every host that ends in it
        {"a..example", ""},
        {".example", ""},
        {"*.ads.example", ""},
        {"ads.example/path", ""},
        {"ads.ex\x01mple", ""},
        {"ads.ex\xc3\xa4mple", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(blocklistName(c.text), c.name) << c.text;
    // A label may have 63 characters, the limit of DNS; the next line goes one over it.
    EXPECT_EQ(blocklistName(std::string(63, 'a') + ".example"), std::string(63, 'a') + ".example");
    EXPECT_EQ(blocklistName(std::string(64, 'a') + ".example"), "");
    // The loop adds ten characters at a time and stops at exactly 250; "com" makes 253, the
    // longest name accepted, and one more letter makes 254, which is refused.
    std::string longest;
    while (longest.size() < 250) longest += "abcdefghi.";
    longest += "com";
    EXPECT_EQ(blocklistName(longest), longest) << longest.size();
    EXPECT_EQ(blocklistName(longest + "x"), "");
}

// The outcome of reading one list held in memory. The report starts zeroed and the names empty, so
// the totals belong to this text alone.
struct ListRead {
    std::vector<std::string> names;
    BlocklistReport report{};

    explicit ListRead(const std::string& text) {
        // fmemopen() takes a non-const buffer, hence the cast; in mode "rb" the stream only reads
        // from it. The text has to outlive the stream, which is closed before the constructor
        // returns.
        FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
        readBlocklist(in, names, report);
        fclose(in);
    }
};

TEST(ReadBlocklist, HostsFormatAndPlainNamesWithCommentsAndDuplicates) {
    ListRead list(
        "# a hosts file\r\n"
        "127.0.0.1 localhost\n"
        "::1 ip6-localhost ip6-loopback\n"
        "0.0.0.0 0.0.0.0\n"
        "0.0.0.0 ads.example tracker.example # two on one line\n"
        "\n"
        "   plain.example   \n"
        "ADS.example\n"
        "two words.example here\n"
        "bad$name.example\n"
        "last.example");  // no final line end
    EXPECT_EQ(list.names,
              (std::vector<std::string>{"ads.example", "tracker.example", "plain.example", "last.example"}));
    // The last line counts although no line end follows it.
    EXPECT_EQ(list.report.lines, 11);
    EXPECT_EQ(list.report.duplicates, 1);
    EXPECT_EQ(list.report.invalid, 2);
    EXPECT_EQ(list.report.skipped, 2 + 4);  // comment, blank, and the hosts file's own names
    ASSERT_EQ(list.report.problems.size(), 2u);
    EXPECT_EQ(list.report.problems[0],
              "line 9: more than one name without an address in front: two words.example here");
    EXPECT_EQ(list.report.problems[1], "line 10: not a host name: bad$name.example");
}

// Bad lines must not end the reading: "after.example" stands behind an overlong line and a binary
// one and is still taken.
TEST(ReadBlocklist, BadInputIsReportedAndSkipped) {
    std::string text;
    for (int i = 0; i < 1000; i++) text += "again.example\n";
    text += std::string(10000, 'x') + ".example\n";
    const char binary[] = "bin\0ary\xff\xfe.example\n";
    // The length is given because the text holds a zero byte at which a plain append() would stop;
    // the - 1 leaves out the terminator alone.
    text.append(binary, sizeof binary - 1);
    text += "after.example\n";
    for (int i = 0; i < 30; i++) text += "!bad" + std::to_string(i) + "\n";
    ListRead list(text);
    EXPECT_EQ(list.names, (std::vector<std::string>{"again.example", "after.example"}));
    EXPECT_EQ(list.report.duplicates, 999);
    // 1 overlong line, 1 binary line and 30 that start with "!" make 32. The problem count goes on
    // to 32 as well, while the list of messages stops at kMaxReportedProblems.
    EXPECT_EQ(list.report.invalid, 32);
    EXPECT_EQ(list.report.problemCount, 32);
    ASSERT_EQ(list.report.problems.size(), static_cast<size_t>(kMaxReportedProblems));
    EXPECT_EQ(list.report.problems[0], "line 1001: longer than 4096 characters, skipped");
    // Bytes that cannot be printed appear as \x and two hex digits, so a binary list cannot send
    // raw bytes to the terminal.
    EXPECT_EQ(list.report.problems[1], "line 1002: not a host name: bin\\x00ary\\xff\\xfe.example");
}

// Reads a config.php text as the daemon does.
struct ReadBack {
    TestServer server;
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor. After a failure the object still exists, so tests assert count()
    // before they use rule().
    explicit ReadBack(const std::string& text) {
        server.write("config.php", text);
        EXPECT_EQ(readConfig(*server), 1);
    }
    int count() { return server->ruleCount; }
    const AccessRule& rule(int i) { return server->rules[i]; }
};

class ComposeBlocklist : public ::testing::Test {
protected:
    // Null for names asks for the list to be removed; otherwise the list of that label is added or
    // replaced. A failure is noted with its error text and the test goes on with whatever the
    // result holds.
    std::string compose(const std::string& config, const char* label, const std::vector<std::string>* names) {
        std::string result, error;
        EXPECT_TRUE(composeBlocklistConfig(config, label, names, result, error)) << error;
        return result;
    }
};

TEST_F(ComposeBlocklist, ImportReplaceAndRemoveInTheShippedConfig) {
    std::string shipped = shippedConfig();
    // The lists go after the rules the file ships with.
    const int shippedRules = ReadBack(shipped).count();
    std::vector<std::string> ads = {"ads.example", "tracker.example"};
    std::string imported = compose(shipped, "ads", &ads);
    std::string error;
    // The number passed is the change in the rule count from the old text to the new one, here two
    // rules more.
    EXPECT_TRUE(checkComposedConfig(shipped, imported, 2, error)) << error;
    {
        ReadBack config(imported);
        ASSERT_EQ(config.count(), shippedRules + 2);
        const AccessRule& last = config.rule(shippedRules + 1);
        ASSERT_EQ(last.conditionCount(), 1);
        EXPECT_EQ(last.conditions[0].type, COND_HOST);
        EXPECT_EQ(last.conditions[0].op, OP_IS);
        EXPECT_STREQ(last.conditions[0].value, "tracker.example");
        EXPECT_EQ(last.action, ACT_BLOCK);
        EXPECT_STREQ(last.argument, "Blocked by the list ads");
        EXPECT_EQ(config.server->port, 8080);  // settings untouched
    }
    EXPECT_EQ(blocklistLabels(imported), (std::vector<std::pair<std::string, int64_t>>{{"ads", 2}}));

    // A second list goes after the first; replacing the first keeps its place.
    std::vector<std::string> more = {"more.example"};
    std::string two = compose(imported, "more", &more);
    std::vector<std::string> fewer = {"only.example"};
    std::string replaced = compose(two, "ads", &fewer);
    // The list shrinks from two names to one, so the count changes by -1.
    EXPECT_TRUE(checkComposedConfig(two, replaced, -1, error)) << error;
    {
        ReadBack config(replaced);
        ASSERT_EQ(config.count(), shippedRules + 2);
        // The new rule stands at the index where the old list began, ahead of the list "more".
        // Rules are kept in file order, so a replaced list must not move to the end.
        EXPECT_STREQ(config.rule(shippedRules).conditions[0].value, "only.example");
        EXPECT_STREQ(config.rule(shippedRules + 1).conditions[0].value, "more.example");
    }
    EXPECT_EQ(blocklistLabels(replaced), (std::vector<std::pair<std::string, int64_t>>{{"ads", 1}, {"more", 1}}));

    // Removing both gives back the file as it was.
    EXPECT_EQ(compose(compose(replaced, "ads", nullptr), "more", nullptr), shipped);
    std::string result;
    // Removing a list that does not exist is an error, not a silent success.
    EXPECT_FALSE(composeBlocklistConfig(shipped, "ads", nullptr, result, error));
    EXPECT_EQ(error, "there is no list ads in config.php");
}

// The new rule has to go in whether or not the last rule ends in a comma, and the access block has
// to be created when there is none. The parentheses in the comments of the last case are balanced,
// which the daemon's own count needs.
TEST_F(ComposeBlocklist, LayoutsOfTheAccessBlock) {
    std::vector<std::string> names = {"ads.example"};
    struct Case {
        const char* what;
        std::string config;
        // Also the index of the new rule, as it goes behind those already there.
        int rulesBefore;
    } cases[] = {
        {"no trailing comma",
         "<?php $config = array('port' => '3128', 'access' => array(\n"
         "    array(array('Host', 'is', 'a.example'), 'Allow', '')\n  // end\n));\n",
         1},
        {"empty block", "<?php $config = array('access' => array());\n", 0},
        {"no access block", "<?php\n$config = array(\n    'port' => '3128'\n);\n?>\n", 0},
        {"comment with parentheses", "<?php $config = array( /* (x) */ 'access' => array( # (y)\n));\n", 0},
    };
    for (const Case& c : cases) {
        std::string result = compose(c.config, "ads", &names);
        std::string error;
        EXPECT_TRUE(checkComposedConfig(c.config, result, 1, error)) << c.what << ": " << error << "\n" << result;
        ReadBack config(result);
        ASSERT_EQ(config.count(), c.rulesBefore + 1) << c.what;
        EXPECT_STREQ(config.rule(c.rulesBefore).conditions[0].value, "ads.example") << c.what;
    }
}

// Composing succeeds for the first two texts and only the check refuses them, so the check has to
// run on the result before the file is written.
TEST_F(ComposeBlocklist, TextTheDaemonWouldReadOtherwiseIsRefused) {
    std::vector<std::string> names = {"ads.example"};
    std::string error, result;
    // The apostrophe in the comment opens a string for the daemon, not for PHP.
    std::string config = "<?php $config = array(\n  // don't\n  'access' => array(\n  ),\n);\n";
    ASSERT_TRUE(composeBlocklistConfig(config, "ads", &names, result, error)) << error;
    EXPECT_FALSE(checkComposedConfig(config, result, 1, error));
    // A parenthesis in a comment ends the access block for the daemon.
    config = "<?php $config = array('access' => array( # )\n));\n";
    ASSERT_TRUE(composeBlocklistConfig(config, "ads", &names, result, error)) << error;
    EXPECT_FALSE(checkComposedConfig(config, result, 1, error));
    // An access block that is never closed leaves no place for the rules, so composing itself
    // already fails here.
    EXPECT_FALSE(composeBlocklistConfig("<?php $config = array('access' => array(;\n", "ads", &names, result, error));
    EXPECT_EQ(error, "config.php has a parenthesis that is never closed");
}

// The front end rewrites config.php from what it read and drops comments:
// the list is still found by its rules.
TEST_F(ComposeBlocklist, ListWithoutItsCommentLinesIsFoundByItsRules) {
    std::string rewritten =
        "<?php\n$config = array(\n    'port' => '3128',\n    'access' => array(\n"
        "        array(array('Host', 'is', 'mine.example'), 'Allow', ''),\n"
        "        array(array('Host', 'is', 'old1.example'), 'Block', 'Blocked by the list ads'),\n"
        "        array(array('Host', 'is', 'other.example'), 'Block', 'Blocked by the list other'),\n"
        "        array(array('Host', 'is', 'old2.example'), 'Block', 'Blocked by the list ads'), "
        "array(array('Host', 'is', 'x.example'), 'Block', 'Blocked by the list adsx'),\n"
        "        array(array('Host', 'is', 'y.example'), array('Host', 'is', 'z.example'), 'Block', "
        "'Blocked by the list ads'),\n"
        "    ),\n);\n";
    // The argument has to match as a whole, so the rule of "adsx" is not counted under "ads". The
    // rule for y.example carries the text of "ads" but has two conditions, which leaves "ads" with
    // 2. Labels come in the order of their first rule.
    EXPECT_EQ(blocklistLabels(rewritten),
              (std::vector<std::pair<std::string, int64_t>>{{"ads", 2}, {"other", 1}, {"adsx", 1}}));
    std::vector<std::string> names = {"new.example"};
    std::string replaced = compose(rewritten, "ads", &names);
    std::string error;
    EXPECT_TRUE(checkComposedConfig(rewritten, replaced, -1, error)) << error << "\n" << replaced;
    {
        ReadBack config(replaced);
        // Six rules, less old1 and old2, plus the one new name, make five.
        ASSERT_EQ(config.count(), 5);
        std::vector<std::string> values;
        for (int i = 0; i < config.count(); i++) values.push_back(config.rule(i).conditions[0].value);
        // In the place of the first old rule; a rule of two conditions is the user's own.
        EXPECT_EQ(values,
                  (std::vector<std::string>{"mine.example", "new.example", "other.example", "x.example", "y.example"}));
    }
    std::string removed = compose(replaced, "ads", nullptr);
    EXPECT_TRUE(checkComposedConfig(replaced, removed, -1, error)) << error << "\n" << removed;
    EXPECT_EQ(blocklistLabels(removed), (std::vector<std::pair<std::string, int64_t>>{{"other", 1}, {"adsx", 1}}));
}

// The command against files in a temporary directory.
class BlocklistCommand : public ::testing::Test {
protected:
    TestServer server;  // a private working directory
    std::string out, err;

    // Runs the command in this process and replaces out and err with what this run printed, so a
    // test has to look at them before the next run.
    int run(std::vector<std::string> args) {
        // The fixed arguments go in before the pointers are collected, because inserting moves the
        // strings and would leave earlier pointers dangling.
        args.insert(args.begin(), {"marrowfen-blocklist", "-c", "config.php"});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        FILE* o = tmpfile();
        FILE* e = tmpfile();
        int status = runBlocklistCommand(static_cast<int>(argv.size()), argv.data(), o, e);
        // The text has to be taken before fclose(), which deletes a file made by tmpfile().
        out = unit_support::streamText(o);
        err = unit_support::streamText(e);
        fclose(o);
        fclose(e);
        return status;
    }
    std::string config() { return readText(server.dir / "config.php"); }
};

TEST_F(BlocklistCommand, ImportsListsAndRemovesThem) {
    server.write("config.php", shippedConfig());
    server.write("list.txt", "0.0.0.0 ads.example\n0.0.0.0 ads.example\n0.0.0.0 bad!name\n");
    // An invalid line is reported on the error stream but does not fail the import: one name goes
    // in, its repeat counts as a duplicate, and the status is 0.
    ASSERT_EQ(run({"import", "ads", "list.txt"}), 0) << err;
    EXPECT_EQ(out, "imported 1 names into list ads (1 duplicates, 1 invalid, 0 skipped)\n");
    EXPECT_EQ(err, "line 3: not a host name: bad!name\n");
    ASSERT_EQ(run({"list"}), 0);
    EXPECT_EQ(out, "ads 1\n");
    ASSERT_EQ(readConfig(*server), 1);
    // This ReadBack has a private working directory of its own and lives only to the end of the
    // statement; the next run() opens config.php by a relative name and needs the directory of
    // this test again.
    EXPECT_EQ(server->ruleCount, ReadBack(shippedConfig()).count() + 1);
    ASSERT_EQ(run({"remove", "ads"}), 0) << err;
    EXPECT_EQ(out, "removed list ads (1 names)\n");
    EXPECT_EQ(config(), shippedConfig());
    EXPECT_EQ(run({"remove", "ads"}), 1);
    EXPECT_EQ(err, "marrowfen-blocklist: there is no list ads in config.php; nothing changed\n");
}

// Status 1 means that the work could not be done, 2 that the command line was wrong. The label
// with an apostrophe, which would end the quoted string in config.php, is refused before the list
// is read: the message is about the label and not about the empty file.
TEST_F(BlocklistCommand, RefusalsLeaveConfigUntouched) {
    server.write("config.php", shippedConfig());
    server.write("empty.txt", "# nothing\n\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"import", "ads", "empty.txt"},
         1,
         "marrowfen-blocklist: no host names in empty.txt; config.php left unchanged\n"},
        {{"import", "ads", "missing.txt"},
         1,
         "marrowfen-blocklist: cannot open missing.txt: No such file or directory\n"},
        {{"import", "a'b", "empty.txt"},
         2,
         "marrowfen-blocklist: a label is 1 to 64 letters, digits, '.', '_' or '-': a'b\n"},
        {{"import", "ads"}, 2, ""},
        {{"frobnicate"}, 2, ""},
    };
    for (Case& c : cases) {
        EXPECT_EQ(run(c.args), c.status) << c.args[0];
        // For the usage errors without a message here, only the status and the untouched config
        // are checked.
        if (!c.message.empty()) {
            EXPECT_EQ(err, c.message);
        }
        EXPECT_EQ(config(), shippedConfig());
    }
}

TEST_F(BlocklistCommand, ConfigTooLargeForTheDaemonIsRefused) {
    server.write("config.php", shippedConfig());
    // About 80 bytes per rule: this many names pass the limit.
    std::string list;
    // At about 80 bytes a rule, kMaxConfigBytes / 80 names would just fill the limit; the 1000
    // more add some 80,000 bytes and pass it. Following the constant keeps the test valid when the
    // limit changes.
    int64_t count = kMaxConfigBytes / 80 + 1000;
    list.reserve(count * 24);
    for (int64_t i = 0; i < count; i++) list += "n" + std::to_string(i) + ".example\n";
    server.write("big.txt", list);
    EXPECT_EQ(run({"import", "big", "big.txt"}), 1);
    // Only the beginning of the message is compared, as the size that follows depends on the
    // shipped config.
    EXPECT_NE(err.find("marrowfen-blocklist: refused: config.php would be "), std::string::npos) << err;
    EXPECT_EQ(config(), shippedConfig());
}

TEST_F(BlocklistCommand, WaitsForTheLockOfAnotherWriter) {
    server.write("config.php", shippedConfig());
    server.write("list.txt", "ads.example\n");
    // flock() ties a lock to the open file description, so a lock held through this descriptor
    // also holds off the command when it opens the file itself, even inside one process.
    int fd = open((server.dir / "config.php").c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // The lock is given up after a short while, as the front end does.
    std::thread writer([fd] {
        // The release needs a thread of its own, because the test thread is inside run() while the
        // command waits for the lock.
        usleep(300 * 1000);
        flock(fd, LOCK_UN);
    });
    EXPECT_EQ(run({"import", "ads", "list.txt"}), 0) << err;
    // Joined before the close, as the thread still uses the descriptor and closing it early would
    // release the lock too soon.
    writer.join();
    close(fd);
    EXPECT_EQ(blocklistLabels(config()).size(), 1u);
}

}  // namespace

}  // namespace marrowfen
