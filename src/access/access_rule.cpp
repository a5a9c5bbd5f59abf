/*
 * Turns the strings of a server's access block into a list of rules, one string at a time.
 * feedAccessToken receives each string at its nesting depth, picks or creates the rule and
 * condition it belongs to and hands it on; words become codes, and values become ranges, weekdays
 * or compiled patterns. closeAccessGroup counts the strings per parenthesis, and validateRules
 * looks over the finished list, so it runs last. Bad input is logged and its rule kept. Functions
 * that add, change or free rules drop the rule index first.
 */
#include "access/access_rule.h"

#include <arpa/inet.h>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "access/config_reader.h"
#include "access/rule_index.h"
#include "admin/error_log.h"
#include "base/date_stamp.h"
#include "base/must_alloc.h"
#include "base/number_parse.h"
#include "base/string_table.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

// Room for one more rule in an array that starts with room for four and
// doubles when its count reaches a power of two. The rules own their
// conditions, so they are moved, never copied as bytes.
AccessRule* growForOne(AccessRule* rules, int32_t count) {
    constexpr int32_t kFirst = 4;
    // The capacity is stored nowhere but worked out from the count, so the array must grow through
    // this function, one rule at a time. Counts 0, 4 and 8 allocate 4, 8 and 16 places; 1 to 3 and
    // 5 return the same array.
    if (count != 0 && (count < kFirst || (count & (count - 1)) != 0)) return rules;
    size_t capacity = count ? static_cast<size_t>(count) * 2 : static_cast<size_t>(kFirst);
    auto* grown = new AccessRule[capacity];
    std::move(rules, rules + count, grown);
    delete[] rules;
    return grown;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The C library compiles a bounded or stacked repetition by copying its
// operand (an optional copy nests in the one before it), and a repetition of
// something that can match nothing costs about the square of its copies, so
// "a++++...", "(a{100}){100}{100}" or "((x*|y*)+){1,255}" take memory or
// time exponential in the pattern's length. Patterns whose weighted copies
// exceed this many atoms, or with a bound past the portable 255, are refused
// before they are compiled.
constexpr uint64_t kRegexAtomLimit = 65536;
constexpr uint64_t kRegexBoundLimit = 255;
constexpr int kRegexStackedLimit = 2;

// Saturates one above the limit. Two such values multiplied come to about 2^32, so a product taken
// before the next cap cannot wrap.
uint64_t cappedAtoms(uint64_t n) { return n > kRegexAtomLimit ? kRegexAtomLimit + 1 : n; }

// Applies the repetition operators at `p` to an atom of `atoms` atoms that
// matches the empty text when `nullable`; moves `p` past them.
uint64_t repeatedAtoms(const char*& p, uint64_t atoms, bool& nullable) {
    // Each pass takes one operator. "a++" ends at the break on the third pass, while "a+++"
    // reaches a fourth and is refused before another character is looked at.
    for (int stacked = 0;; stacked++) {
        // More than two operators on one atom mean nothing more than one, and
        // stacked stars after an anchor took the library minutes.
        if (stacked > kRegexStackedLimit) return kRegexAtomLimit + 1;
        uint64_t copies = 1;
        bool optional = false;
        if (*p == '*' || *p == '?') {
            optional = true;
            p++;
        } else if (*p == '+') {
            copies = 2;
            p++;
        } else if (*p == '{') {
            NumberRead lowRead = readDecimal(p + 1, kRegexAtomLimit + 1);
            const char* q = lowRead.end;
            uint64_t low = lowRead.value, high = 0;
            bool lowDigits = !lowRead.empty, comma = false, highDigits = false;
            if (*q == ',') {
                comma = true;
                NumberRead highRead = readDecimal(q + 1, kRegexAtomLimit + 1);
                q = highRead.end;
                high = highRead.value;
                highDigits = !highRead.empty;
            }
            // p has not moved yet, so the caller's loop meets the brace again and counts it as an
            // ordinary atom.
            if (!(lowDigits || highDigits) || *q != '}') break;  // a literal brace
            p = q + 1;
            if (low > kRegexBoundLimit || high > kRegexBoundLimit) return kRegexAtomLimit + 1;
            // {3} counts 3, {3,} counts 3 + 1 = 4, and {2,5} counts 2 + 2 * 3 = 8, optional copies
            // weighing double because they nest. A count of 0 is raised to 1 below, so {0} does
            // not erase the atoms of a large operand.
            copies = !comma ? low : !highDigits ? low + 1 : high > low ? low + 2 * (high - low) : low;
            if (copies == 0) copies = 1;
            optional = low == 0;
        } else {
            break;
        }
        // In "((x*|y*)+){1,255}" the inner group is 3 atoms and can be empty, so + costs 2 * 2 and
        // gives 12. The outer group is 13; its 1 + 2 * 254 = 509 copies are squared to 259081,
        // which is past the limit.
        if (nullable && copies > 1) copies = cappedAtoms(copies * copies);
        atoms = cappedAtoms(atoms * copies);
        nullable = nullable || optional;
    }
    return atoms;
}

// Entered just after '[' and left just after the closing ']', or on the terminating zero if none
// comes. Otherwise a '(' or '*' inside the set would be counted as a group or an operator.
void skipBracket(const char*& p) {
    if (*p == '^') p++;
    // A ']' in first place is a member of the set, not its end: "[]a]" holds ']' and 'a'.
    if (*p == ']') p++;
    while (*p && *p != ']') {
        // A class such as "[:alpha:]" has a ']' of its own, so it is skipped up to its matching
        // ":]".
        if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
            char kind = p[1];
            p += 2;
            while (*p && !(*p == kind && p[1] == ']')) p++;
            if (*p) p += 2;
        } else {
            p++;
        }
    }
    if (*p) p++;
}

// Estimates the compiled size in one pass. The stack holds one Group per open parenthesis above a
// base entry; a closed group is popped, multiplied by the operators behind it and added to its
// parent. "(ab){10}" is 2 + 1 = 3 atoms for the group, then 30.
bool regexTooLarge(const char* pattern) {
    struct Group {
        uint64_t atoms = 0;
        bool branchNullable = true;  // every item of the current alternative can match nothing
        bool nullable = false;       // an earlier alternative can
    };
    std::vector<Group> groups(1);
    const char* p = pattern;
    while (*p) {
        char c = *p++;
        if (c == '(') {
            groups.emplace_back();
            continue;
        }
        if (c == '|') {
            // A group can be empty as soon as one alternative can. The next alternative starts out
            // nullable again, which makes the empty one in "(a|)" count.
            groups.back().nullable = groups.back().nullable || groups.back().branchNullable;
            groups.back().branchNullable = true;
            continue;
        }
        uint64_t atoms = 1;
        bool nullable = c == '^' || c == '$';
        // With just the base entry left, a ')' closes nothing and counts as a plain atom, so the
        // stack does not run empty.
        if (c == ')' && groups.size() > 1) {
            atoms = groups.back().atoms + 1;
            nullable = groups.back().nullable || groups.back().branchNullable;
            groups.pop_back();
        } else if (c == '\\' && *p) {
            p++;
        } else if (c == '[') {
            skipBracket(p);
        }
        atoms = repeatedAtoms(p, atoms, nullable);
        Group& group = groups.back();
        group.atoms = cappedAtoms(group.atoms + atoms);
        group.branchNullable = group.branchNullable && nullable;
        if (group.atoms > kRegexAtomLimit) return true;
    }
    uint64_t total = 0;
    // Groups still open at the end were not added to a parent, so the whole stack is summed.
    for (const Group& group : groups) total = cappedAtoms(total + group.atoms);
    return total > kRegexAtomLimit;
}

// Leading blanks, optional sign, digits; saturating.
long long decimalPrefix(const char* text) {
    while (isBlank(*text)) text++;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // Held past INT_MAX, which is out of every range asked for.
    long long value = static_cast<long long>(readDecimal(text, uint64_t{INT_MAX} + 1).value);
    return negative ? -value : value;
}

bool dottedAddress(const char* text, uint32_t* out) {
    in_addr addr;
    if (inet_pton(AF_INET, text, &addr) != 1) return false;
    *out = ntohl(addr.s_addr);
    return true;
}

// first + span, held at the end of first's family (IPv4 stays mapped).
IpAddress cappedEnd(const IpAddress& first, unsigned __int128 span) {
    unsigned __int128 value = 0;
    for (uint8_t byte : first.bytes) value = value << 8 | byte;
    unsigned __int128 top = isIpv4(first) ? (static_cast<unsigned __int128>(0xffff) << 32 | 0xffffffffu)
                                          : ~static_cast<unsigned __int128>(0);
    // Subtracting from the top avoids the wrap that value + span could cause. The start is not
    // rounded down to a block: an IPv4 address ending in .200 with a span of 255 reaches .199 of
    // the next block.
    value = span > top - value ? top : value + span;
    IpAddress last{};
    for (int i = 15; i >= 0; i--, value >>= 8) last.bytes[i] = static_cast<uint8_t>(value);
    return last;
}

// An hour out of range is logged but still used, so hour 600 arrives as 36000 and is held at 32767
// instead of wrapping negative.
int16_t clampMinutes(long long minutes) {
    if (minutes > INT16_MAX) return INT16_MAX;
    if (minutes < INT16_MIN) return INT16_MIN;
    return static_cast<int16_t>(minutes);
}

// A rejected port is stored all the same; 70000 becomes 65535, where a bare cast would give 4464.
uint16_t clampPort(long long port) {
    if (port < 0) return 0;
    if (port > UINT16_MAX) return UINT16_MAX;
    return static_cast<uint16_t>(port);
}

}  // namespace

// The returned pointer lasts until the next addRule, which may move the array. The server pointer
// set in the rule lets addCondition find the index to drop.
AccessRule* addRule(ServerState& server) {
    dropRuleIndex(server);
    server.rules = growForOne(server.rules, server.ruleCount);
    AccessRule* rule = &server.rules[server.ruleCount++];
    *rule = AccessRule{};
    rule->server = &server;
    return rule;
}

RuleCondition* addCondition(AccessRule* rule) {
    if (rule->server) dropRuleIndex(*rule->server);
    RuleCondition& condition = rule->conditions.emplace_back();
    // emplace_back() value-initialises the condition, so its value is null. Type and operator need
    // -1 for "not yet read", because 0 already means an unrecognised word.
    condition.type = -1;
    condition.op = -1;
    return &condition;
}

// The texts are plain allocations that no destructor frees, so they go before delete[] destroys
// the conditions with their regexes. Array and count are reset, so a second call, or one on a
// zeroed server, finds no rules to free.
void freeRules(ServerState& server) {
    dropRuleIndex(server);
    for (int32_t i = 0; i < server.ruleCount; i++) {
        AccessRule& rule = server.rules[i];
        for (RuleCondition& condition : rule.conditions) free(condition.value);
        free(rule.argument);
    }
    delete[] server.rules;
    server.rules = nullptr;
    server.ruleCount = 0;
}

int32_t actionFromName(const char* word) {
    static const struct {
        const char* name;
        int32_t action;
    } kActions[] = {
        {"Block", ACT_BLOCK},           {"Allow", ACT_ALLOW},
        {"No Proxy", ACT_NO_PROXY},     {"Admin", ACT_ADMIN},
        {"No cache", ACT_NO_CACHE},     {"Anon", ACT_ANON},
        {"Url Redirect", ACT_REDIRECT}, {"Other Proxy", ACT_OTHER_PROXY},
        {"Label", ACT_LABEL},
    };
    for (const auto& a : kActions) {
        if (strcmp(word, a.name) == 0) return a.action;
    }
    // A prefix match: a word that merely starts with "And" gives ACT_AND. "Anon" does not share
    // those three letters.
    if (strncmp(word, "And", 3) == 0) return ACT_AND;
    return 0;
}

int32_t conditionTypeFromName(const char* word) {
    static const struct {
        const char* name;
        int32_t type;
    } kTypes[] = {
        {"Host", COND_HOST},           {"Url", COND_URL},
        {"Dest IP", COND_DEST_IP},     {"User IP", COND_USER_IP},
        {"Url Path", COND_URL_PATH},   {"Mac Address", COND_MAC_ADDRESS},
        {"Time", COND_TIME},           {"Day of Week", COND_DAY_OF_WEEK},
        {"User Auth", COND_USER_AUTH}, {"Label", COND_LABEL},
        {"Url Regex", COND_URL_REGEX}, {"Port", COND_PORT},
    };
    for (const auto& t : kTypes) {
        if (strcmp(word, t.name) == 0) return t.type;
    }
    return 0;
}

int32_t operatorFromName(const char* word) {
    if (strcmp(word, "is") == 0) return OP_IS;
    if (strcmp(word, "is not") == 0) return OP_IS_NOT;
    return 0;
}

// Stores an inclusive range from a lone address, address/bits or address/netmask. The range starts
// out empty, with first above last, and is filled on the success paths alone, so a value that
// fails to parse matches no address.
void parseAddressRange(const char* value, ServerState& server, RuleCondition* condition) {
    auto& range = condition->parsed.range;
    // Until proven otherwise the range holds no address.
    memset(range.first.bytes, 0xff, sizeof range.first.bytes);
    range.last = IpAddress{};
    const char* slash = strchr(value, '/');
    if (!slash) {
        IpAddress addr{};
        if (parseIpAddress(value, &addr)) {
            range.first = range.last = addr;
        } else {
            // Kept, it would match no client at all.
            char shown[kShownTokenSize];
            logError(&server, "Invalid ip: %s\n", shownToken(value, shown));
        }
        return;
    }
    size_t addressLength = static_cast<size_t>(slash - value);
    char address[256];
    IpAddress first{};
    bool addressOk = addressLength < sizeof address;
    if (addressOk) {
        memcpy(address, value, addressLength);
        address[addressLength] = '\0';
        addressOk = parseIpAddress(address, &first);
    }
    if (!addressOk) {
        logError(&server, "Invalid ip: %.*s\n", static_cast<int>(addressLength), value);
    }
    // An IPv6 prefix counts 128 bits; a failed address is taken as IPv4.
    bool v6 = addressOk && memchr(value, ':', addressLength) != nullptr;
    const char* maskText = slash + 1;
    unsigned __int128 span;
    // A netmask with dots is for IPv4. Behind an IPv6 address the dot makes bits -1 below, which
    // is reported as invalid.
    if (strchr(maskText, '.') && !v6) {
        uint32_t mask;
        if (!dottedAddress(maskText, &mask)) {
            logError(&server, "Invalid netmask: %s\n", maskText);
            return;
        }
        span = static_cast<uint32_t>(~mask);
    } else {
        int width = v6 ? 128 : 32;
        long long bits = strchr(maskText, '.') ? -1 : decimalPrefix(maskText);
        if (bits < 0 || bits > width) {
            logError(&server, "Invalid netmask: %s\n", maskText);
            return;
        }
        // /24 on IPv4 gives 2^8 - 1 = 255 addresses after the first, and /32 gives 0. An IPv6 /0
        // would shift a 128-bit value by 128, which is undefined, so its span is written out.
        span = bits == 0 && v6 ? ~static_cast<unsigned __int128>(0)
                               : (static_cast<unsigned __int128>(1) << (width - bits)) - 1;
    }
    // Tested this late so that a bad address and a bad mask in one value are both reported.
    if (!addressOk) return;
    range.first = first;
    range.last = cappedEnd(first, span);
}

int32_t parseTimeOfDay(const char* text, ServerState& server) {
    long long hour = decimalPrefix(text);
    long long minute = 0;
    // The search stops at '-', since text may be a whole range: in "8-17:30" the start is 8 * 60 =
    // 480 and must not borrow the 30 from the end.
    for (const char* p = text; *p && *p != '-'; p++) {
        if (*p == ':') {
            minute = decimalPrefix(p + 1);
            break;
        }
    }
    if (hour < 0 || hour > 23) logError(&server, "Invalid hour: %s\n", text);
    if (minute < 0 || minute > 59) logError(&server, "Invalid minute: %s\n", text);
    return clampMinutes(hour * 60 + minute);
}

void parseTimeRange(const char* value, ServerState& server, RuleCondition* condition) {
    auto& minutes = condition->parsed.minutes;
    minutes.start = static_cast<int16_t>(parseTimeOfDay(value, server));
    const char* dash = strchr(value, '-');
    if (dash) {
        minutes.end = static_cast<int16_t>(parseTimeOfDay(dash + 1, server));
    } else {
        // A lone time covers the 60 minutes after it: "8:15" gives 495 to 555. The sum is clamped
        // because start may already be near 32767.
        minutes.end = clampMinutes(minutes.start + 60);
    }
}

void parsePortRange(const char* value, ServerState& server, RuleCondition* condition) {
    for (const char* p = value; *p; p++) {
        if (!isBlank(*p) && !(*p >= '0' && *p <= '9') && *p != '-') {
            logError(&server, "Invalid non-number character for port: %s\n", value);
        }
    }
    while (isBlank(*value)) value++;
    long long low = decimalPrefix(value);
    long long high = low;
    const char* dash = strchr(value, '-');
    if (dash) {
        // In "-1024" decimalPrefix took the dash as a minus sign, so low is -1024 here and is
        // replaced by 0. Blanks were skipped first, or dash == value would fail for " -1024".
        low = dash == value ? 0 : low;
        high = decimalPrefix(dash + 1);
    }
    bool highBad = high < 0 || high > 65534;
    if (highBad) logError(&server, "Invalid minimum port: %s\n", value);
    // A single port is one number: report it once.
    if ((dash || !highBad) && (low < 0 || low > 65534)) logError(&server, "Invalid minimum port: %s\n", value);
    // "80-" or an empty value would be kept as a range no request is in.
    if (!highBad && (high < 1 || low > high)) logError(&server, "Port range matches no port: %s\n", value);
    condition->parsed.ports.low = clampPort(low);
    condition->parsed.ports.high = clampPort(high);
}

// Takes type, operator and value in that order, telling them apart by which field is still unset.
// The type must be known before the value, as it selects the parser and the member of parsed to
// fill; other types keep the copied text alone.
void feedConditionToken(RuleCondition* condition, const char* token, ServerState& server) {
    dropRuleIndex(server);
    if (condition->type == -1) {
        condition->type = conditionTypeFromName(token);
        if (condition->type == 0) logError(&server, "Unknown condition type: %s\n", token);
        return;
    }
    if (condition->op == -1) {
        condition->op = operatorFromName(token);
        char shown[kShownTokenSize];
        if (condition->op == 0) logError(&server, "Unknown operator: %s\n", shownToken(token, shown));
        return;
    }
    if (condition->value) return;
    condition->value = mustStrdup(token);
    switch (condition->type) {
    case COND_DEST_IP:
    case COND_USER_IP:
        parseAddressRange(token, server, condition);
        break;
    case COND_TIME:
        parseTimeRange(token, server, condition);
        break;
    case COND_DAY_OF_WEEK:
        condition->parsed.weekday = weekdayFromName(&server, token);
        break;
    case COND_PORT:
        parsePortRange(token, server, condition);
        break;
    case COND_URL_REGEX:
        // A refused pattern leaves regex null just as a failed compilation does, so both give the
        // same message.
        if (!regexTooLarge(token)) condition->regex = compileRegex(token, REG_EXTENDED | REG_ICASE | REG_NOSUB);
        if (!condition->regex) logError(&server, "cannot compile regex: %s\n", token);
        break;
    default:
        break;
    }
}

// The first string is the action, the second the argument. An unknown action is stored as 0, not
// left at -1, or the argument would be taken for an action word.
void feedRuleToken(AccessRule* rule, const char* token, ServerState& server) {
    dropRuleIndex(server);
    if (rule->action == -1) {
        rule->action = actionFromName(token);
        char shown[kShownTokenSize];
        if (rule->action == 0) logError(&server, "Unknown action: %s\n", shownToken(token, shown));
        return;
    }
    if (rule->argument) return;
    rule->argument = mustStrdup(token);
    if (rule->action == ACT_LABEL && rule->argument[0] == '\0') {
        logError(&server, "Label must have a name!\n");
    }
    if (rule->action == ACT_REDIRECT && rule->argument[0] == '\0') {
        logError(&server, "Url Redirect must have a target!\n");
    }
}

// In array(array('Host', 'is', 'x'), 'Block', 'text') the first three strings lie at the condition
// depth and the last two one level up. The reader keeps indexes, since adding a rule or condition
// can move the storage behind a pointer.
void feedAccessToken(ConfigReader& reader, const char* token) {
    ServerState& server = *reader.server;
    if (reader.currentRule == -1) reader.conditionDepth = reader.depth;
    // A rule is complete once it has its argument. A third string after the conditions therefore
    // becomes the action of a new rule, and the count in ruleStrings reveals it.
    if (reader.currentRule == -1 || server.rules[reader.currentRule].argument) {
        addRule(server);
        reader.currentRule = server.ruleCount - 1;
    }
    AccessRule* rule = &server.rules[reader.currentRule];
    if (reader.depth == reader.conditionDepth) reader.conditionStrings++;
    if (reader.depth == reader.conditionDepth - 1) reader.ruleStrings++;
    if (reader.depth != reader.conditionDepth) {
        feedRuleToken(rule, token, server);
        return;
    }
    // The current condition may still belong to an earlier rule when that
    // rule ended before the condition had its value.
    RuleCondition* condition = nullptr;
    if (reader.conditionRule != -1) {
        condition = &server.rules[reader.conditionRule].conditions[reader.currentCondition];
    }
    // After array('Host', 'is') the next group's 'Url' becomes the missing value. closeAccessGroup
    // has reported the group of 2 strings by then, as it counts by parenthesis and not by
    // condition.
    if (!condition || condition->value) {
        condition = addCondition(rule);
        reader.conditionRule = reader.currentRule;
        reader.currentCondition = rule->conditionCount() - 1;
    }
    feedConditionToken(condition, token, server);
}

const char* shownToken(const char* token, char (&buffer)[kShownTokenSize]) {
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(token); *p; p++) {
        // One byte adds at most 4 characters, so n is at most 63 here, and the dots and the final
        // zero fit in the buffer.
        if (n >= 60) {
            memcpy(buffer + n, "...", 3);
            n += 3;
            break;
        }
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
        if (*p >= 0x20 && *p != 0x7f) {
            buffer[n++] = static_cast<char>(*p);
        } else if (*p == '\n') {
            memcpy(buffer + n, "\\n", 2);
            n += 2;
        } else {
            n += static_cast<size_t>(snprintf(buffer + n, kShownTokenSize - n, "\\x%02x", *p));
        }
    }
    buffer[n] = '\0';
    return buffer;
}

void closeAccessGroup(ConfigReader& reader) {
    // Until the first string the depth of conditions is unknown.
    if (reader.currentRule == -1) return;
    if (reader.depth == reader.conditionDepth) {
        // The rule around this condition has not closed yet, hence rulesClosed + 1 in the message;
        // rules are numbered from 1.
        if (reader.conditionStrings != 3) {
            logError(reader.server, "Condition in rule %i has %i strings instead of 3 (type, operator, value)\n",
                     reader.rulesClosed + 1, reader.conditionStrings);
        }
        reader.conditionStrings = 0;
    } else if (reader.depth == reader.conditionDepth - 1 && reader.depth > reader.accessDepth) {
        // The accessDepth test above keeps the parenthesis that ends the access block itself from
        // being counted as a rule.
        reader.rulesClosed++;
        if (reader.ruleStrings != 2) {
            logError(reader.server, "Rule %i has %i strings after its conditions instead of 2 (action, argument)\n",
                     reader.rulesClosed, reader.ruleStrings);
        }
        reader.ruleStrings = 0;
    }
}

void validateRules(ServerState& server) {
    if (server.ruleCount == 0) return;
    if (server.rules[server.ruleCount - 1].action == ACT_AND) {
        logError(&server, "The last target should not be 'and..'\n");
    }
    StringTable labels{};
    for (int32_t i = 0; i < server.ruleCount; i++) {
        const AccessRule& rule = server.rules[i];
        for (const RuleCondition& condition : rule.conditions) {
            const char* value = condition.value ? condition.value : "";
            if (condition.type == COND_USER_AUTH &&
                !((rule.action == ACT_BLOCK || rule.action == ACT_AND) && condition.op == OP_IS_NOT)) {
                logError(&server, "Must pick 'Block'+'is not' when using the 'user auth' command: %s (%s)\n", value,
                         rule.argument ? rule.argument : "");
            }
            // Labels are known from earlier rules alone, because a rule's own label is added after
            // its conditions are checked. Using a label in the rule that sets it, or before that
            // rule, is reported.
            if (condition.type == COND_LABEL && !tableFind(&labels, value)) {
                logError(&server, "Unknown label: %s\n", value);
            }
        }
        if (rule.action == ACT_LABEL && rule.argument) tableInsert(&labels, rule.argument, "");
    }
    tableClear(&labels);
}

}  // namespace marrowfen
