#include "access/config.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/access_rule.h"
#include "access/rule_index.h"
#include "access/upstream_rule.h"
#include "admin/error_log.h"
#include "base/address_range.h"
#include "base/header_line.h"
#include "base/helpers.h"
#include "base/must_alloc.h"
#include "base/number_parse.h"
#include "base/unique_file.h"
#include "records/server_state.h"

namespace marrowfen {

const char kDefaultUserAuthCmd[] = "/usr/local/samba/bin/ntlm_auth --username=%s --password=%s --domain=%s";

namespace {

bool isBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Blanks, an optional sign, digits, blanks: anything else is no number.
bool looksNumeric(const char* text) {
    while (isBlankChar(*text)) text++;
    if (*text == '+' || *text == '-') text++;
    if (*text < '0' || *text > '9') return false;
    while (*text >= '0' && *text <= '9') text++;
    while (isBlankChar(*text)) text++;
    return *text == '\0';
}

// Decimal value as the file writes it: leading blanks, an optional sign,
// digits up to the first other character; no digits is 0. Saturates rather
// than overflowing on absurd values.
int32_t configInteger(const char* text) {
    while (isBlankChar(*text)) {
        text++;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = static_cast<int64_t>(readDecimal(text, uint64_t{INT32_MAX} + 1).value);
    if (negative) return static_cast<int32_t>(-value);
    return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// The registration thread may be reading the previous home base at this
// moment, so the old copy is parked rather than freed.
void replaceHomeBase(ServerState& server, const char* value) {
    char* old = server.peerNet.anonProxyHomeBase;
    // An unchanged value returns here, so reloading the same file parks nothing and the retired
    // list does not grow.
    if (old && strcmp(old, value) == 0) return;
    char* copy = mustStrdup(value);
    // The release store makes the copied text visible before the pointer to it, for a thread that
    // loads the pointer without a lock.
    __atomic_store_n(&server.peerNet.anonProxyHomeBase, copy, __ATOMIC_RELEASE);
    if (!old) return;
    // Room is made only when the count is 0 or a power of two. Counts 0, 1, 2 and 4 ask for 4, 2,
    // 4 and 8 slots, so the slot written below lies inside the array.
    if ((server.retiredTextCount & (server.retiredTextCount - 1)) == 0) {
        int32_t capacity = server.retiredTextCount ? server.retiredTextCount * 2 : 4;
        char** grown = static_cast<char**>(realloc(server.retiredTexts, capacity * sizeof(char*)));
        if (!grown) {
            logError(nullptr, "Out of memory\n");
            exit(1);
        }
        server.retiredTexts = grown;
    }
    server.retiredTexts[server.retiredTextCount++] = old;
}

// Comma-separated addresses and ranges into ranges (at most max); a bad
// entry, one that `fits` refuses, or one too many is reported and left out,
// the others still count. Answers how many were kept.
int32_t storeRanges(ServerState& server, const char* value, const char* setting, AddressRange* ranges, int32_t max,
                    bool (*fits)(const AddressRange&)) {
    int32_t count = 0;
    forEachListItem(value, [&](const char* item, size_t length) {
        if (length == 0) return false;
        std::string entry(item, length);
        AddressRange range{};
        char shown[kShownTokenSize];
        if (!readAddressRange(entry, &range) || !fits(range)) {
            logError(&server, "Bad %s entry ignored: %s\n", setting, shownToken(entry.c_str(), shown));
        } else if (count == max) {
            logError(&server, "Too many %s entries, ignored: %s\n", setting, shownToken(entry.c_str(), shown));
        } else {
            ranges[count++] = range;
        }
        return false;
    });
    return count;
}

// "auto": one worker per core this process may run on.
void storeWorkers(ServerState& server, const char* value) {
    int32_t count = 0;
    if (strcmp(value, "auto") == 0) {
        cpu_set_t cores;
        CPU_ZERO(&cores);
        count = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
        if (count > kMaxWorkers) count = kMaxWorkers;
    } else if (looksNumeric(value)) {
        count = configInteger(value);
    }
    if (count < 1 || count > kMaxWorkers) {
        char shown[kShownTokenSize];
        logError(&server, "Bad workers value: %s (a number from 1 to %i, or auto)\n", shownToken(value, shown),
                 kMaxWorkers);
        count = 1;
    }
    server.workers = count;
}

// Addresses and ranges inside 127.0.0.0/8, and ::1.
void storeLoopbackTargets(ServerState& server, const char* value) {
    auto loopback = [](const AddressRange& range) {
        if (range.base == ipv6Loopback()) return range.mask == prefixMask(128);
        return isIpv4(range.base) && range.base.bytes[12] == 127 && range.mask.bytes[12] == 0xff;
    };
    server.loopbackTargetCount =
        storeRanges(server, value, "loopbackTargets", server.loopbackTargets, kMaxLoopbackTargets, loopback);
}

void storeProxyProtocolFrom(ServerState& server, const char* value) {
    auto any = [](const AddressRange&) { return true; };
    server.proxyProtocolFromCount =
        storeRanges(server, value, "proxyProtocolFrom", server.proxyProtocolFrom, kMaxProxyProtocolFrom, any);
}

// Cheap enough for every config read and every check for a changed file, so
// that an address the machine gains is refused within seconds.
void refreshOwnAddresses(ServerState& server) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    server.ownAddressCount = 0;
    for (ifaddrs* a = list; a != nullptr && server.ownAddressCount < kMaxOwnAddresses; a = a->ifa_next) {
        IpAddress addr{};
        uint16_t unused = 0;
        if (a->ifa_addr == nullptr || !fromSockaddr(a->ifa_addr, &addr, &unused)) continue;
        server.ownAddresses[server.ownAddressCount++] = addr;
    }
    freeifaddrs(list);
}

struct IntegerKey {
    const char* name;
    int32_t* (*field)(ServerState&);
};

const IntegerKey kIntegerKeys[] = {
    {"timeOutSeconds", [](ServerState& s) { return &s.timeOutSeconds; }},
    {"dataTimeOutSeconds", [](ServerState& s) { return &s.dataTimeOutSeconds; }},
    {"idleTimeOutSeconds", [](ServerState& s) { return &s.idleTimeOutSeconds; }},
    {"socksBind", [](ServerState& s) { return &s.socksBind; }},
    {"maxConnectionsPerAddress", [](ServerState& s) { return &s.maxConnectionsPerAddress; }},
    {"port", [](ServerState& s) { return &s.port; }},
    {"anonPort", [](ServerState& s) { return &s.peerNet.anonPort; }},
    {"maxCacheMegs", [](ServerState& s) { return &s.maxCacheMegs; }},
    {"memoryCacheMegs", [](ServerState& s) { return &s.memoryCacheMegs; }},
    {"memoryCacheMaxKB", [](ServerState& s) { return &s.memoryCacheMaxKB; }},
    {"maxLoginCommands", [](ServerState& s) { return &s.maxLoginCommands; }},
    {"maxLogFileSize", [](ServerState& s) { return &s.maxLogFileSize; }},
    {"maxLogRotate", [](ServerState& s) { return &s.maxLogRotate; }},
    {"anonProxy", [](ServerState& s) { return &s.peerNet.anonProxy; }},
    {"anonProxyFailAbort", [](ServerState& s) { return &s.peerNet.anonProxyFailAbort; }},
    {"anonProxyBlockIntranet", [](ServerState& s) { return &s.peerNet.anonProxyBlockIntranet; }},
    {"anonProxyTimeout", [](ServerState& s) { return &s.peerNet.anonProxyTimeout; }},
    {"anonProxyMaxFails", [](ServerState& s) { return &s.peerNet.anonProxyMaxFails; }},
};

struct TextKey {
    const char* name;
    void (*store)(ServerState&, const char*);
};

const TextKey kTextKeys[] = {
    {"pid_file", [](ServerState& s, const char* v) { replaceText(&s.pidFile, v); }},
    {"ourUrl", [](ServerState& s, const char* v) { replaceText(&s.ourUrl, v); }},
    {"userAuthCmd", [](ServerState& s, const char* v) { replaceText(&s.userAuthCmd, v); }},
    {"anonProxyHomeBase", replaceHomeBase},
    {"loopbackTargets", storeLoopbackTargets},
    {"proxyProtocolFrom", storeProxyProtocolFrom},
    {"listenAddress", [](ServerState& s, const char* v) { replaceText(&s.listenAddress, v); }},
    {"workers", storeWorkers},
};

// Keys the front end keeps in config.php for itself, which the daemon skips
// without a word; the list ends with null.
const char* const kFrontEndKeys[] = {
    "pacFallbackDirect",
    "pacProxies",
    nullptr,
};

bool frontEndKey(const char* token) {
    for (const char* const* key = kFrontEndKeys; *key; key++) {
        if (strcmp(token, *key) == 0) return true;
    }
    return false;
}

bool knownSettingKey(const char* token) {
    if (strcmp(token, "access") == 0) return true;
    for (const IntegerKey& key : kIntegerKeys) {
        if (strcmp(token, key.name) == 0) return true;
    }
    for (const TextKey& key : kTextKeys) {
        if (strcmp(token, key.name) == 0) return true;
    }
    return frontEndKey(token);
}

// Reads the value of a setting key; false when the file ended first.
bool readSetting(ConfigReader& reader, char* token, FILE* file) {
    for (const IntegerKey& key : kIntegerKeys) {
        if (strcmp(token, key.name) != 0) continue;
        if (nextToken(reader, token, kConfigTokenSize, file) < 0) return false;
        if (!looksNumeric(token)) {
            // Taken as 0 it would read as a different problem ("too small").
            char shown[kShownTokenSize];
            logError(reader.server, "Not a number: %s = %s\n", key.name, shownToken(token, shown));
            return true;
        }
        *key.field(*reader.server) = configInteger(token);
        return true;
    }
    for (const TextKey& key : kTextKeys) {
        if (strcmp(token, key.name) != 0) continue;
        if (nextToken(reader, token, kConfigTokenSize, file) < 0) return false;
        key.store(*reader.server, token);
        return true;
    }
    return true;
}

// A reason to use nothing of the file: logged, and kept for the start,
// which shows it on the terminal as well.
__attribute__((format(printf, 2, 3))) void noteConfigProblem(ServerState& server, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(server.configProblem, sizeof server.configProblem, format, args);
    va_end(args);
    logError(&server, "%s", server.configProblem);
}

}  // namespace

void resetReloadedSettings(ServerState& server) {
    server.port = 8080;
    free(server.ourUrl);
    server.ourUrl = nullptr;
    replaceText(&server.userAuthCmd, kDefaultUserAuthCmd);
    server.loopbackTargetCount = 0;
    server.proxyProtocolFromCount = 0;
    // Off again once the file stops saying so.
    server.socksBind = 0;
    server.maxConnectionsPerAddress = 0;
    server.workers = 1;
}

int32_t checkConfig(ServerState& server, int32_t now) {
    if (server.configNextCheck > now) return 0;
    server.configNextCheck = now + kConfigCheckSeconds;
    refreshOwnAddresses(server);
    struct stat status;
    if (stat(server.configFile, &status) != 0) {
        noteConfigProblem(server, "Cannot find config file: %s, %s\n", server.configFile, errnoText());
        return 0;
    }
    if (status.st_mtime > server.configMtime) {
        server.configMtime = static_cast<int32_t>(status.st_mtime);
        return readConfig(server);
    }
    return 1;
}

ConfigBreak findConfigBreak(const std::string& text) {
    struct Open {
        int32_t line;
        int32_t indent;  // of the line it stands on
    };
    std::vector<Open> opens;
    int32_t line = 1, indent = 0;
    bool lineStart = true;
    char quote = 0;
    int32_t quoteLine = 0, firstSpanning = 0;
    int32_t stray = 0, lastClose = 0;
    int32_t unclosedGuess = 0, strayGuess = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char ch = text[i];
        if (ch == '\n') {
            line++;
            indent = 0;
            lineStart = true;
            continue;
        }
        bool blank = ch == ' ' || ch == '\t';
        if (lineStart && blank) {
            indent++;
            continue;
        }
        bool firstOnLine = lineStart;
        lineStart = false;
        if (quote) {
            if (ch == '\\' && i + 1 < text.size()) {
                if (text[++i] == '\n') {
                    line++;
                    indent = 0;
                    lineStart = true;
                }
            } else if (ch == quote) {
                // Settings and rules sit on one line each: the first string
                // that runs over a line end is where a lost quote shifted
                // every pairing after it.
                if (line != quoteLine && !firstSpanning) firstSpanning = quoteLine;
                quote = 0;
            }
            continue;
        }
        if (ch == '\'' || ch == '"') {
            quote = ch;
            quoteLine = line;
        } else if (ch == '(') {
            opens.push_back({line, indent});
        } else if (ch == ')') {
            if (opens.empty()) {
                if (!stray) stray = line;
            } else {
                // A ")" that opens its line closes what opened at its own
                // indentation; where it does not, the pairing went wrong
                // just before.
                Open open = opens.back();
                opens.pop_back();
                if (firstOnLine && indent != open.indent && !unclosedGuess && !strayGuess) {
                    if (indent < open.indent) {
                        unclosedGuess = open.line;
                    } else {
                        strayGuess = lastClose;
                    }
                }
            }
            lastClose = line;
        }
    }
    if (quote) return {firstSpanning ? firstSpanning : quoteLine, "a quote is never closed"};
    // A lost quote can leave the count even, with the parentheses in
    // between read as text: the string over a line end still shows it.
    if ((stray || !opens.empty()) && firstSpanning) return {firstSpanning, "a quote is never closed"};
    if (stray) return {strayGuess ? strayGuess : stray, "a parenthesis closes nothing"};
    if (!opens.empty()) return {unclosedGuess ? unclosedGuess : opens.back().line, "a parenthesis is never closed"};
    return {0, nullptr};
}

int32_t readConfig(ServerState& server) {
    UniqueFile owned(fopen(server.configFile, "re"));
    FILE* file = owned.get();
    if (!file) {
        noteConfigProblem(server, "Could not open config:%s: %s\n", server.configFile, errnoText());
        return 0;
    }
    if (flock(fileno(file), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // The front end is writing it; look again at the next check.
        server.configMtime = 0;
        return 1;
    }
    // A file that does not read as a whole would be read as something else
    // (one lost quote turns every later key into a value): it changes nothing.
    std::string text;
    char chunk[8192];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
    ConfigBreak broken = findConfigBreak(text);
    if (broken.line) {
        noteConfigProblem(server, "%s line %i: %s; keeping the last good configuration\n", server.configFile,
                          broken.line, broken.what);
        flock(fileno(file), LOCK_UN);
        return 0;
    }
    server.configProblem[0] = '\0';
    rewind(file);
    resetReloadedSettings(server);
    freeRules(server);
    refreshOwnAddresses(server);

    ConfigReader reader{&server, 0, -1, 0, -1, -1, -1};
    char* token = static_cast<char*>(mustAlloc(kConfigTokenSize));
    while (nextToken(reader, token, kConfigTokenSize, file) >= 0) {
        if (reader.accessDepth != -1) {
            feedAccessToken(reader, token);
        } else if (strcmp(token, "access") == 0) {
            reader.accessDepth = reader.depth + 1;
        } else {
            // A string after an unknown key is taken for its value.
            bool known = knownSettingKey(token);
            char shown[kShownTokenSize];
            if (!known && !reader.afterUnknownKey) {
                logError(&server, "Unknown setting ignored: %s\n", shownToken(token, shown));
            }
            // A front-end key's quoted value is skipped like an unknown
            // key's; one written as a bare word leaves the next key alone,
            // since a known key is always read as one.
            reader.afterUnknownKey = frontEndKey(token) || (!known && !reader.afterUnknownKey);
            if (!readSetting(reader, token, file)) break;
        }
    }
    free(token);
    flock(fileno(file), LOCK_UN);
    owned.reset();
    validateConfig(server);
    buildRuleIndex(server);
    return 1;
}

// Answers the length of the next quoted string, or -1 when there is none. Outside quotes only
// parentheses and line ends count, so 'port' => '8080' gives two tokens of length 4, while a
// number without quotes is passed over.
int32_t nextToken(ConfigReader& reader, char* buffer, int32_t size, FILE* file) {
    int32_t length = 0;
    int quote = 0;  // the character that opened the current string, 0 outside
    for (;;) {
        // Keeps the last byte for the terminator. With a size of 8196 the longest token is 8194
        // characters; a longer one answers -1, which ends the loop in readConfig as the end of the
        // file does.
        if (length >= size - 1) return -1;
        int ch = getc(file);
        if (ch == EOF) {
            if (quote) {
                logError(reader.server, "Unclosed quote: the string begun on line %i runs to the end of the file\n",
                         reader.quoteLine);
            }
            return -1;
        }
        if (ch == '\n') reader.line++;
        if (!quote) {
            if (ch == '\'' || ch == '"') {
                quote = ch;
                reader.quoteLine = reader.line;
            } else if (ch == '(') {
                reader.depth++;
            } else if (ch == ')') {
                // Called before depth drops, so closeAccessGroup still sees the depth of the group
                // being closed.
                if (reader.accessDepth != -1) closeAccessGroup(reader);
                reader.depth--;
                if (reader.depth < 0) logError(reader.server, "internal err: config has too many )s\n");
                if (reader.accessDepth != -1 && reader.depth < reader.accessDepth) reader.accessDepth = -1;
            }
            continue;
        }
        // Only the character that opened the string closes it, so a double-quoted string may hold
        // apostrophes.
        if (ch == quote) {
            buffer[length] = '\0';
            return length;
        }
        // The character after a backslash is taken as it stands: 'a\'b' gives the three characters
        // a'b, and \n gives the letter n.
        if (ch == '\\') {
            if (length >= size - 1) return -1;
            ch = getc(file);
            if (ch == EOF) {
                logError(reader.server, "Unclosed quote: the string begun on line %i runs to the end of the file\n",
                         reader.quoteLine);
                return -1;
            }
            if (ch == '\n') reader.line++;
        }
        buffer[length++] = static_cast<char>(ch);
    }
}

void validateConfig(ServerState& server) {
    if (server.timeOutSeconds < kMinTimeOutSeconds) {
        logError(&server, "Time out is too small: %i\n", server.timeOutSeconds);
    }
    if (server.dataTimeOutSeconds < kMinTimeOutSeconds) {
        logError(&server, "Data time out is too small: %i\n", server.dataTimeOutSeconds);
    }
    if (server.memoryCacheMaxKB > kMaxMemoryCacheKB) {
        logError(&server, "memoryCacheMaxKB is too large: %i (%i is taken)\n", server.memoryCacheMaxKB,
                 kMaxMemoryCacheKB);
        server.memoryCacheMaxKB = kMaxMemoryCacheKB;
    }
    IpAddress bound{};
    if (server.listenAddress && !parseIpAddress(server.listenAddress, &bound)) {
        char shown[kShownTokenSize];
        logError(&server, "Not an address: listenAddress = %s\n", shownToken(server.listenAddress, shown));
    }
    // Past 16 bits a port would wrap round to another one.
    if (server.port < 1 || server.port > 65535) logError(&server, "Must have a valid port number\n");
    if (server.peerNet.anonProxy) {
        if (server.peerNet.anonProxyTimeout < kMinTimeOutSeconds) {
            logError(&server, "Data time out is too small: %i\n", server.peerNet.anonProxyTimeout);
        }
        if (server.peerNet.anonPort < 1 || server.peerNet.anonPort > 65535) {
            logError(&server, "Must have a valid anon proxy port number\n");
        }
    }
    validateRules(server);
    validateUpstreamRules(server);
}

}  // namespace marrowfen
