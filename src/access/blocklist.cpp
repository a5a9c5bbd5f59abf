/*
 * A command that imports, removes or lists named blocklists kept as rules in config.php. An import
 * collects names with readBlocklist, turns them into rules with blocklistBlock, and has
 * composeBlocklistConfig put them where scanPhp finds the old list or the access block.
 * checkComposedConfig tries the result with the configuration reader before the file is
 * overwritten. Lists are recognised by the strings of their rules, so blocklistBlock and
 * listOfRule must agree. runBlocklistCommand holds the file lock from reading to writing.
 */
#include "access/blocklist.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "access/access_rule.h"
#include "access/config.h"
#include "base/unique_file.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

// The marker lines are PHP comments, so the settings do not depend on them. The trailing space is
// needed, because the label follows directly.
const char kMarker[] = "// marrowfen-blocklist ";
const char kIndent[] = "        ";

// Names a hosts file maps for itself; they are not part of any block list.
const char* const kHostsFileNames[] = {
    "localhost",    "localhost.localdomain", "local",        "broadcasthost",  "ip6-localhost", "ip6-loopback",
    "ip6-localnet", "ip6-mcastprefix",       "ip6-allnodes", "ip6-allrouters", "ip6-allhosts",  "0.0.0.0",
};

// The newline is left out, so the backward skip in scanPhp stays on its line. Counting '\r' as
// blank lets lists with CRLF line ends through.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool isAddress(const std::string& text) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// A field as it may appear in a message: printable, escaped, cut short.
std::string shown(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size() && out.size() < 60; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x7f up are escaped too, so the result is plain ASCII, at most 63 characters
        // and the dots.
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (out.size() >= 60) out += "...";
    return out;
}

// Counting goes on after messages stop being stored, so a long broken list takes bounded memory
// and the command can still say how many more there were.
void problem(BlocklistReport& report, int64_t line, const std::string& what) {
    report.problemCount++;
    if (report.problemCount <= kMaxReportedProblems) {
        report.problems.push_back("line " + std::to_string(line) + ": " + what);
    }
}

// A line holds a single name, or an address followed by names; text after '#' is dropped. Names
// are appended in the order first seen, and seen is shared by the lines of one import.
void takeLine(const std::string& line, int64_t number, std::unordered_set<std::string>& seen,
              std::vector<std::string>& names, BlocklistReport& report) {
    std::vector<std::string> fields;
    size_t end = line.find('#');
    if (end == std::string::npos) end = line.size();
    for (size_t i = 0; i < end;) {
        while (i < end && isSpace(line[i])) i++;
        size_t start = i;
        while (i < end && !isSpace(line[i])) i++;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.empty()) {
        report.skipped++;
        return;
    }
    size_t first = 0;
    if (fields.size() > 1) {
        // "ads.test track.test" lands here. The whole line counts as one invalid entry, since
        // without an address it fits neither format.
        if (!isAddress(fields[0])) {
            report.invalid++;
            problem(report, number, "more than one name without an address in front: " + shown(line));
            return;
        }
        first = 1;  // hosts format: an address, then its names
    }
    for (size_t f = first; f < fields.size(); f++) {
        const std::string& field = fields[f];
        bool hostsEntry = false;
        // Compared before blocklistName, which would turn down a single label such as "localhost"
        // as invalid; here it counts as skipped.
        for (const char* own : kHostsFileNames) hostsEntry = hostsEntry || field == own;
        if (hostsEntry) {
            report.skipped++;
            continue;
        }
        std::string name = blocklistName(field);
        if (name.empty()) {
            report.invalid++;
            problem(report, number, "not a host name: " + shown(field));
            continue;
        }
        // The set holds the normalised form, so "Ads.Test." after "ads.test" is a duplicate.
        if (!seen.insert(name).second) {
            report.duplicates++;
            continue;
        }
        names.push_back(name);
        report.names++;
    }
}

bool lineStartsAt(const std::string& text, size_t pos) {
    while (pos > 0 && (text[pos - 1] == ' ' || text[pos - 1] == '\t')) pos--;
    return pos == 0 || text[pos - 1] == '\n';
}

// The search begins at pos - 1, so a newline at pos belongs to the line it ends. Position 0 is
// handled apart, because pos - 1 would wrap.
size_t lineStart(const std::string& text, size_t pos) {
    size_t nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    return nl == std::string::npos ? 0 : nl + 1;
}

// Answers the position behind the newline, so a cut up to here removes the line whole.
size_t lineEnd(const std::string& text, size_t pos) {
    size_t nl = text.find('\n', pos);
    return nl == std::string::npos ? text.size() : nl + 1;
}

// Finds a whole marker line "// marrowfen-blocklist LABEL WORD" from pos.
size_t findMarker(const std::string& text, const std::string& label, const char* word, size_t pos) {
    std::string marker = kMarker + label + " " + word;
    for (size_t at = text.find(marker, pos); at != std::string::npos; at = text.find(marker, at + 1)) {
        size_t after = at + marker.size();
        // "begin, 12 names" passes by its comma, while a longer word that starts with "begin" does
        // not. A label that is a prefix of another cannot match either: "ads " with its space does
        // not fit "ads2 begin".
        bool ends = after == text.size() || text[after] == '\n' || text[after] == '\r' || text[after] == ',';
        if (ends && lineStartsAt(text, at)) return at;
    }
    return std::string::npos;
}

// Where the PHP text keeps its arrays: the access block and the outermost
// array, each with the position of its closing parenthesis and of the last
// character of code before it.
struct RuleSpan {
    size_t begin, end;                 // from "array" to the closing parenthesis included
    std::vector<std::string> strings;  // the strings inside, in order
};

struct PhpLayout {
    // npos means not found. A file without an access block is accepted, and composeBlocklistConfig
    // adds one.
    size_t accessClose = std::string::npos, accessLast = std::string::npos;
    size_t topClose = std::string::npos, topLast = std::string::npos;
    std::vector<RuleSpan> rules;  // the arrays directly inside the access block
};

// Walks the text once, stepping over strings and comments whole so that parentheses inside them do
// not count, and takes the depth from the stack of open ones. The positions hold for this exact
// text. On false, layout may be half filled and error says why.
bool scanPhp(const std::string& text, PhpLayout& layout, std::string& error) {
    std::vector<size_t> opens;  // positions of open parentheses
    size_t last = std::string::npos;
    bool afterAccess = false;
    size_t accessDepth = 0;  // depth of the access block's contents, 0 unset
    size_t topDepth = 0;
    bool inAccess = false, inRule = false;
    size_t n = text.size();
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        if (c == '\'' || c == '"') {
            std::string content;
            size_t j = i + 1;
            for (; j < n && text[j] != c; j++) {
                // The character behind a backslash is taken as it stands, so an escaped quote does
                // not end the string. Escapes are not translated.
                if (text[j] == '\\' && j + 1 < n) j++;
                content += text[j];
            }
            if (j >= n) {
                error = "config.php has a string that is never closed";
                return false;
            }
            // Marks the next '(' as the start of the access block; the accessDepth test lets only
            // the first such block count.
            if (content == "access" && accessDepth == 0) afterAccess = true;
            if (inRule) layout.rules.back().strings.push_back(content);
            last = j;
            i = j;
        } else if ((c == '/' && i + 1 < n && text[i + 1] == '/') || c == '#') {
            // lineEnd points past the newline, so with the loop's own step the scan goes on at the
            // next line. Comments do not move last, which keeps it on real code.
            i = lineEnd(text, i) - 1;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            size_t close = text.find("*/", i + 2);
            if (close == std::string::npos) {
                error = "config.php has a comment that is never closed";
                return false;
            }
            i = close + 1;
        } else if (c == '(') {
            opens.push_back(i);
            if (topDepth == 0) topDepth = opens.size();
            if (afterAccess) {
                accessDepth = opens.size();
                afterAccess = false;
                inAccess = true;
            } else if (inAccess && opens.size() == accessDepth + 1) {
                // The span reaches back over blanks and the word "array", so cutting it removes
                // the whole element.
                size_t begin = i;
                while (begin > 0 && isSpace(text[begin - 1])) begin--;
                if (begin >= 5 && text.compare(begin - 5, 5, "array") == 0) begin -= 5;
                layout.rules.push_back({begin, 0, {}});
                inRule = true;
            }
            last = i;
        } else if (c == ')') {
            if (opens.empty()) {
                error = "config.php has a closing parenthesis too many";
                return false;
            }
            if (inRule && opens.size() == accessDepth + 1) {
                layout.rules.back().end = i + 1;
                inRule = false;
            }
            // The stack is not popped yet, so its size still counts the parenthesis being closed.
            // An unset accessDepth of 0 cannot match, since opens is not empty, and last still
            // names the code before this ')'.
            if (opens.size() == accessDepth && layout.accessClose == std::string::npos) {
                layout.accessClose = i;
                layout.accessLast = last;
                inAccess = false;
            }
            if (opens.size() == topDepth && layout.topClose == std::string::npos) {
                layout.topClose = i;
                layout.topLast = last;
            }
            opens.pop_back();
            last = i;
        } else if (!isSpace(c) && c != '\n') {
            last = i;
        }
    }
    if (!opens.empty()) {
        error = "config.php has a parenthesis that is never closed";
        return false;
    }
    return true;
}

// Inserts text before the closing parenthesis at close, on a line of its
// own, with the comma the element before it needs.
std::string insertBefore(const std::string& config, size_t close, size_t last, const std::string& text) {
    // After '(' the array is empty, and after ',' the separator is already there. Otherwise the
    // comma goes right behind the last element, because behind a trailing // comment it would be
    // part of the comment.
    bool comma = last != std::string::npos && config[last] != '(' && config[last] != ',';
    size_t at = lineStart(config, close);
    bool ownLine = true;
    for (size_t i = at; i < close; i++) ownLine = ownLine && (config[i] == ' ' || config[i] == '\t');
    std::string result = config.substr(0, comma ? last + 1 : 0);
    if (comma) result += ",";
    size_t from = comma ? last + 1 : 0;
    // A ')' alone on its line keeps its indent, as the text goes in front of that line. For
    // "array()" a newline is added first, and the ')' follows the text, which has to end in a
    // newline.
    if (ownLine) {
        result += config.substr(from, at - from) + text + config.substr(at);
    } else {
        result += config.substr(from, close - from) + "\n" + text + config.substr(close);
    }
    return result;
}

// A scratch server record that only reads configuration files.
struct ScratchReader {
    ServerState* server;
    FILE* log;

    // The zeroed record is the empty state that freeRules and free accept in the destructor.
    // Messages go to a temporary log, which read() collects; without that log read() answers -1.
    ScratchReader() {
        server = static_cast<ServerState*>(calloc(1, sizeof(ServerState)));
        log = tmpfile();
        server->errorLog = log;
    }
    ~ScratchReader() {
        freeRules(*server);
        free(server->pidFile);
        free(server->ourUrl);
        free(server->userAuthCmd);
        free(server->peerNet.anonProxyHomeBase);
        for (int32_t i = 0; i < server->retiredTextCount; i++) free(server->retiredTexts[i]);
        free(server->retiredTexts);
        if (log) fclose(log);
        free(server);
    }

    // Rule count and messages (without time prefixes) of a text; -1 when it
    // cannot be read.
    int64_t read(const std::string& text, std::string& messages) {
        if (!log) return -1;
        char path[] = "/tmp/marrowfen-blocklist-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return -1;
        bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        int64_t count = -1;
        if (written) {
            // The log is emptied first, or messages from the text read before would be mixed with
            // those of this one.
            fflush(log);
            if (ftruncate(fileno(log), 0) == 0) rewind(log);
            server->configFile = path;
            if (readConfig(*server) == 1) count = server->ruleCount;
            // path is a local array, so the pointer to it is taken back before the function
            // returns.
            server->configFile = nullptr;
            fflush(log);
            rewind(log);
            messages.clear();
            char line[512];
            while (fgets(line, sizeof line, log)) {
                const char* colon = strchr(line, ':');
                // A first colon at index 8 is taken as the end of a time prefix and the text
                // behind it kept. Otherwise two readings in different seconds would seem to give
                // different messages.
                messages += colon && colon - line == 8 ? colon + 1 : line;
            }
        }
        unlink(path);
        return count;
    }
};

std::string directoryOf(const char* path) {
    std::string p = path ? path : "";
    size_t slash = p.rfind('/');
    // "tool" gives ".", "/tool" gives "/", and "bin/tool" gives "bin".
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
}

bool readWholeFile(int fd, std::string& text) {
    text.clear();
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        text.append(buffer, static_cast<size_t>(got));
        // Up to four times the limit is read, so a file already past kMaxConfigBytes can still be
        // listed or have a list removed. errno is set for the caller's message.
        if (static_cast<int64_t>(text.size()) > 4 * kMaxConfigBytes) {
            errno = EFBIG;
            return false;
        }
    }
}

// Explicit offsets are needed because reading left the file position at the end. Writing in place
// keeps the file that the lock is held on; a renamed copy would not carry the lock.
bool writeWholeFile(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    // Cutting to the new size matters when the text got shorter, or the tail of the old text would
    // remain behind it.
    return ftruncate(fd, static_cast<off_t>(text.size())) == 0 && fsync(fd) == 0;
}

// Holds the exclusive lock the daemon and the front end take on config.php.
bool lockConfig(int fd) {
    // 200 tries 50 ms apart wait about 10 seconds for another holder.
    for (int tries = 0; tries < 200; tries++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        usleep(50 * 1000);
    }
    // usleep may have changed errno, which the caller prints.
    errno = EWOULDBLOCK;
    return false;
}

void usage(FILE* err) {
    fprintf(err,
            "usage: marrowfen-blocklist [-c CONFIG] import LABEL FILE\n"
            "       marrowfen-blocklist [-c CONFIG] remove LABEL\n"
            "       marrowfen-blocklist [-c CONFIG] list\n"
            "FILE is a hosts file or one name per line; - reads standard input.\n"
            "CONFIG defaults to cache/config.php beside this program.\n");
}

}  // namespace

// No quote, backslash, blank or newline gets through, so a label can be written unescaped into a
// PHP string and into a marker line.
bool validListLabel(const std::string& label) {
    if (label.empty() || label.size() > 64) return false;
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

// Answers the name in lower case without its final dot, or an empty string for anything that is
// not a host name of two labels or more. The result has no character that needs escaping in a
// quoted PHP string.
std::string blocklistName(const std::string& text) {
    std::string name = text;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return "";
    size_t labels = 1, labelLength = 0;
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '.') {
            // Catches a leading dot and two in a row. A dot still at the end, as from "a.test..",
            // is caught after the loop.
            if (labelLength == 0) return "";
            labels++;
            labelLength = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // The length is counted within the test, so the 64th character of a label fails.
        if (!ok || ++labelLength > 63) return "";
    }
    // A single label such as "com" would block every host ending in it.
    if (labelLength == 0 || labels < 2) return "";
    return name;
}

// Reads byte by byte and keeps at most kMaxListLineLength characters of a line, however long it
// is. Duplicates are looked for within this call; names already in the vector are not considered.
void readBlocklist(FILE* in, std::vector<std::string>& names, BlocklistReport& report) {
    std::unordered_set<std::string> seen;
    std::string line;
    bool tooLong = false;
    for (;;) {
        int c = getc_unlocked(in);
        if (c == EOF || c == '\n') {
            // EOF right after a newline is not another line, but EOF after some text ends a last
            // line, which is taken like the others.
            if (c == EOF && line.empty() && !tooLong) break;
            report.lines++;
            if (tooLong) {
                report.invalid++;
                problem(report, report.lines,
                        "longer than " + std::to_string(kMaxListLineLength) + " characters, skipped");
            } else {
                takeLine(line, report.lines, seen, names, report);
            }
            line.clear();
            tooLong = false;
            if (c == EOF) break;
            continue;
        }
        // The rest of an overlong line is dropped up to its newline, so its tail is not read as a
        // name.
        if (tooLong) continue;
        if (line.size() >= kMaxListLineLength) {
            tooLong = true;
            line.clear();
            continue;
        }
        line += static_cast<char>(c);
    }
}

// Writes one rule per name between two marker lines. Nothing is escaped, so label and names must
// have passed validListLabel and blocklistName. listOfRule looks for exactly these strings, so a
// change here needs one there.
std::string blocklistBlock(const std::string& label, const std::vector<std::string>& names) {
    std::string block;
    // An estimate that spares regrowth on long lists; too low a figure costs time alone.
    block.reserve(names.size() * (64 + label.size()) + 128);
    block += std::string(kIndent) + kMarker + label + " begin, " + std::to_string(names.size()) + " names\n";
    for (const std::string& name : names) {
        block += kIndent;
        block += "array(array('Host', 'is', '";
        block += name;
        block += "'), 'Block', 'Blocked by the list ";
        block += label;
        // PHP allows a comma after the last element, and it lets further rules follow the block.
        block += "'),\n";
    }
    block += std::string(kIndent) + kMarker + label + " end\n";
    return block;
}

namespace {

const char kListArgument[] = "Blocked by the list ";

// The label of a rule written by the import, or empty for any other rule.
std::string listOfRule(const RuleSpan& rule) {
    const std::vector<std::string>& t = rule.strings;
    // Three strings of one condition plus action and argument make five; t[2], the name, is not
    // looked at. A rule with a second full condition has more strings and is left alone.
    if (t.size() != 5 || t[0] != "Host" || t[1] != "is" || t[3] != "Block") return "";
    if (t[4].compare(0, strlen(kListArgument), kListArgument) != 0) return "";
    std::string label = t[4].substr(strlen(kListArgument));
    return validListLabel(label) ? label : "";
}

// The text range a rule takes, with its comma, and its whole line when
// nothing else is on it.
std::pair<size_t, size_t> ruleRange(const std::string& text, const RuleSpan& rule) {
    // A rule alone on its line is cut with its indent and newline, so no blank line stays behind.
    // If two rules share a line, each range covers just its own text and comma.
    size_t b = rule.begin, e = rule.end;
    while (e < text.size() && (text[e] == ' ' || text[e] == '\t')) e++;
    if (e < text.size() && text[e] == ',') e++;
    size_t lb = lineStart(text, b);
    bool aloneBefore = true;
    for (size_t i = lb; i < b; i++) aloneBefore = aloneBefore && (text[i] == ' ' || text[i] == '\t');
    size_t le = e;
    while (le < text.size() && (text[le] == ' ' || text[le] == '\t' || text[le] == '\r')) le++;
    if (aloneBefore && (le == text.size() || text[le] == '\n')) return {lb, le == text.size() ? le : le + 1};
    return {b, e};
}

}  // namespace

// Counts rules per label, in order of first appearance. Text that scanPhp rejects gives an empty
// answer without a message; composeBlocklistConfig scans the same text again and reports the
// error.
std::vector<std::pair<std::string, int64_t>> blocklistLabels(const std::string& config) {
    std::vector<std::pair<std::string, int64_t>> lists;
    PhpLayout layout;
    std::string error;
    if (!scanPhp(config, layout, error)) return lists;
    for (const RuleSpan& rule : layout.rules) {
        std::string label = listOfRule(rule);
        if (label.empty()) continue;
        bool counted = false;
        for (auto& [name, count] : lists) {
            if (name == label) {
                count++;
                counted = true;
            }
        }
        if (!counted) lists.emplace_back(label, 1);
    }
    return lists;
}

// A null names removes the list; otherwise the old list is replaced, or a new one added. Ranges to
// cut are collected, sorted, and the text between them copied. result counts only when the answer
// is true.
bool composeBlocklistConfig(const std::string& config, const std::string& label, const std::vector<std::string>* names,
                            std::string& result, std::string& error) {
    std::string block = names ? blocklistBlock(label, *names) : "";
    PhpLayout layout;
    if (!scanPhp(config, layout, error)) return false;
    // The list's rules are found by what they say, so a writer that dropped
    // the comment lines (the front end rewrites the file) does not matter.
    std::vector<std::pair<size_t, size_t>> cuts;
    for (const RuleSpan& rule : layout.rules) {
        if (listOfRule(rule) == label) cuts.push_back(ruleRange(config, rule));
    }
    // Markers are looked up apart from the rules, so a marker left without its rules is removed
    // too.
    for (const char* word : {"begin", "end"}) {
        for (size_t at = findMarker(config, label, word, 0); at != std::string::npos;
             at = findMarker(config, label, word, at + 1)) {
            cuts.emplace_back(lineStart(config, at), lineEnd(config, at));
        }
    }
    // Rules and markers were collected separately, and the copying below needs them in text order.
    std::sort(cuts.begin(), cuts.end());
    if (cuts.empty()) {
        if (!names) {
            error = "there is no list " + label + " in config.php";
            return false;
        }
        // Without an old list the block goes last in the access block, or into a new access block
        // at the end of the outermost array.
        if (layout.accessClose != std::string::npos) {
            result = insertBefore(config, layout.accessClose, layout.accessLast, block);
            return true;
        }
        if (layout.topClose == std::string::npos) {
            error = "config.php has no settings array to add the access rules to";
            return false;
        }
        result = insertBefore(config, layout.topClose, layout.topLast, "    'access' => array(\n" + block + "    ),\n");
        return true;
    }
    // The new list takes the place of the old one's first line.
    result.clear();
    size_t from = 0;
    for (size_t k = 0; k < cuts.size(); k++) {
        // Without this test cuts[k].first - from would wrap to a huge length, and the rest of the
        // file would be copied.
        if (cuts[k].first < from) {
            error = "the list " + label + " overlaps other text in config.php";
            return false;
        }
        result += config.substr(from, cuts[k].first - from);
        if (k == 0 && !block.empty()) {
            // A first cut in the middle of a line leaves text in front, and findMarker accepts a
            // marker only at the start of a line.
            if (!result.empty() && result.back() != '\n') result += '\n';
            result += block;
        }
        from = cuts[k].second;
    }
    result += config.substr(from);
    return true;
}

// Both texts go through readConfig, a different parser from scanPhp, so a text the two understand
// differently is caught. With 10 rules before and 50 names replacing 20, ruleDelta is 30 and 40
// rules are expected.
bool checkComposedConfig(const std::string& before, const std::string& after, int64_t ruleDelta, std::string& error) {
    ScratchReader reader;
    std::string beforeMessages, afterMessages;
    int64_t beforeCount = reader.read(before, beforeMessages);
    int64_t afterCount = reader.read(after, afterMessages);
    if (beforeCount < 0 || afterCount < 0) {
        error = "cannot try the new config.php in a temporary file";
        return false;
    }
    if (afterCount != beforeCount + ruleDelta) {
        error = "the new config.php would hold " + std::to_string(afterCount) + " rules instead of " +
                std::to_string(beforeCount + ruleDelta) + "; a quote or parenthesis in config.php is out of place";
        return false;
    }
    // Messages the old text already caused are accepted, as long as the new text causes the same
    // ones.
    if (afterMessages != beforeMessages) {
        error = "the new config.php would read with other messages than the old one";
        return false;
    }
    return true;
}

// Answers the exit status: 2 for wrong usage, 1 for a failure, 0 for success.
int runBlocklistCommand(int argc, char** argv, FILE* out, FILE* err) {
    std::string configPath = directoryOf(argc > 0 ? argv[0] : nullptr) + "/cache/config.php";
    int i = 1;
    // A "-c" with nothing behind it is not taken as an option; it becomes an unknown command and
    // brings up the usage text.
    if (i + 1 < argc && strcmp(argv[i], "-c") == 0) {
        configPath = argv[i + 1];
        i += 2;
    }
    if (i >= argc) {
        usage(err);
        return 2;
    }
    std::string command = argv[i++];
    bool import = command == "import", remove = command == "remove", list = command == "list";
    if ((import && argc - i != 2) || (remove && argc - i != 1) || (list && argc - i != 0) ||
        !(import || remove || list)) {
        usage(err);
        return 2;
    }
    std::string label = list ? "" : argv[i];
    if (!list && !validListLabel(label)) {
        fprintf(err, "marrowfen-blocklist: a label is 1 to 64 letters, digits, '.', '_' or '-': %s\n",
                shown(label).c_str());
        return 2;
    }

    // The list is read before the lock is taken: a slow pipe must not hold
    // config.php away from the daemon.
    std::vector<std::string> names;
    BlocklistReport report{};
    if (import) {
        const char* listPath = argv[i + 1];
        bool fromStdin = strcmp(listPath, "-") == 0;
        // For standard input the holder stays empty, so reset() below closes only a file opened
        // here.
        UniqueFile opened(fromStdin ? nullptr : fopen(listPath, "rb"));
        FILE* in = fromStdin ? stdin : opened.get();
        if (!in) {
            fprintf(err, "marrowfen-blocklist: cannot open %s: %s\n", listPath, strerror(errno));
            return 1;
        }
        readBlocklist(in, names, report);
        opened.reset();
        for (const std::string& p : report.problems) fprintf(err, "%s\n", p.c_str());
        if (report.problemCount > kMaxReportedProblems) {
            fprintf(err, "... and %lld more problems\n",
                    static_cast<long long>(report.problemCount - kMaxReportedProblems));
        }
        // An empty import would replace the old list with bare markers, so it stops before
        // config.php is opened.
        if (names.empty()) {
            fprintf(err, "marrowfen-blocklist: no host names in %s; config.php left unchanged\n", listPath);
            return 1;
        }
    }

    int fd = open(configPath.c_str(), list ? O_RDONLY : O_RDWR);
    if (fd < 0) {
        fprintf(err, "marrowfen-blocklist: cannot open %s: %s\n", configPath.c_str(), strerror(errno));
        return 1;
    }
    int status = 1;
    std::string config, result, error;
    struct stat before {};
    // Each step runs only if those before it succeeded, so writing comes after the size check and
    // the trial reading. The lock is held throughout; otherwise a change another holder made
    // between reading and writing would be lost.
    if (!lockConfig(fd)) {
        fprintf(err, "marrowfen-blocklist: cannot lock %s: %s\n", configPath.c_str(), strerror(errno));
    } else if (fstat(fd, &before) != 0 || !readWholeFile(fd, config)) {
        fprintf(err, "marrowfen-blocklist: cannot read %s: %s\n", configPath.c_str(), strerror(errno));
    } else if (list) {
        for (const auto& [name, count] : blocklistLabels(config)) {
            fprintf(out, "%s %lld\n", name.c_str(), static_cast<long long>(count));
        }
        status = 0;
    } else {
        int64_t oldRules = 0;
        for (const auto& [name, count] : blocklistLabels(config)) {
            if (name == label) oldRules = count;
        }
        // 50 names over a list of 20 give 30; removing a list of 20 gives -20.
        int64_t delta = (import ? static_cast<int64_t>(names.size()) : 0) - oldRules;
        if (!composeBlocklistConfig(config, label, import ? &names : nullptr, result, error)) {
            fprintf(err, "marrowfen-blocklist: %s; nothing changed\n", error.c_str());
        } else if (static_cast<int64_t>(result.size()) > kMaxConfigBytes) {
            fprintf(err,
                    "marrowfen-blocklist: refused: config.php would be %lld bytes, more than the %lld the daemon "
                    "is meant to read at each reload; nothing changed\n",
                    static_cast<long long>(result.size()), static_cast<long long>(kMaxConfigBytes));
        } else if (!checkComposedConfig(config, result, delta, error)) {
            fprintf(err, "marrowfen-blocklist: %s; nothing changed\n", error.c_str());
        } else if (!writeWholeFile(fd, result)) {
            fprintf(err, "marrowfen-blocklist: cannot write %s: %s\n", configPath.c_str(), strerror(errno));
        } else {
            // The daemon reads the file again only when its modification time
            // grows; a write within the second of the last one would go unseen.
            struct stat after {};
            // This has to follow the write, which stamps the file itself. st_mtime counts whole
            // seconds, so one is added, and UTIME_OMIT leaves the access time alone.
            if (fstat(fd, &after) == 0 && after.st_mtime <= before.st_mtime) {
                struct timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtime + 1, 0}};
                futimens(fd, times);
            }
            if (import) {
                fprintf(out, "imported %lld names into list %s (%lld duplicates, %lld invalid, %lld skipped)\n",
                        static_cast<long long>(names.size()), label.c_str(), static_cast<long long>(report.duplicates),
                        static_cast<long long>(report.invalid), static_cast<long long>(report.skipped));
            } else {
                fprintf(out, "removed list %s (%lld names)\n", label.c_str(), static_cast<long long>(oldRules));
            }
            status = 0;
        }
    }
    // Released after the time is set, so the next holder of the lock finds the new text and its
    // time together.
    flock(fd, LOCK_UN);
    close(fd);
    return status;
}

}  // namespace marrowfen
