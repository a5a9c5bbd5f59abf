#pragma once
#include <cstdint>
#include <vector>

#include "base/ip_address.h"
#include "base/unique_regex.h"

namespace marrowfen {

struct ServerState;
struct ConfigReader;

// Rule action bits.
enum : int32_t {
    ACT_BLOCK = 1,
    ACT_ALLOW = 2,
    ACT_NO_PROXY = 4,
    ACT_ADMIN = 8,
    ACT_NO_CACHE = 16,
    ACT_ANON = 32,
    ACT_REDIRECT = 64,
    ACT_OTHER_PROXY = 128,
    ACT_LABEL = 256,
    ACT_AND = 4096,
};

// Condition type codes; 0 is an unrecognised word, 12 is unused.
enum : int32_t {
    COND_HOST = 1,
    COND_URL = 2,
    COND_DEST_IP = 3,
    COND_USER_IP = 4,
    COND_URL_PATH = 5,
    COND_MAC_ADDRESS = 6,
    COND_TIME = 7,
    COND_DAY_OF_WEEK = 8,
    COND_USER_AUTH = 9,
    COND_LABEL = 10,
    COND_URL_REGEX = 11,
    COND_PORT = 13,
};

enum : int32_t { OP_IS = 1, OP_IS_NOT = 2 };

struct RuleCondition {
    int32_t type;  // -1 until the type word arrives
    int32_t op;    // -1 until the operator word arrives
    char* value;   // null until the value arrives
    union {
        struct {
            IpAddress first, last;  // compared as bytes; IPv4 as mapped addresses
        } range;                    // Dest IP, User IP
        struct {
            int16_t start, end;
        } minutes;        // Time
        int32_t weekday;  // Day of Week, -1 invalid
        struct {
            uint16_t low, high;
        } ports;  // Port
    } parsed;
    UniqueRegex regex;  // Url Regex; null when the pattern did not compile
};

struct AccessRule {
    std::vector<RuleCondition> conditions;
    int32_t action = -1;  // -1 until the action word arrives
    ServerState* server = nullptr;
    char* argument = nullptr;  // null until it arrives

    int32_t conditionCount() const { return static_cast<int32_t>(conditions.size()); }
};

AccessRule* addRule(ServerState& server);
RuleCondition* addCondition(AccessRule* rule);
void freeRules(ServerState& server);

int32_t actionFromName(const char* word);
int32_t conditionTypeFromName(const char* word);
int32_t operatorFromName(const char* word);

void parseAddressRange(const char* value, ServerState& server, RuleCondition* condition);
void parseTimeRange(const char* value, ServerState& server, RuleCondition* condition);
int32_t parseTimeOfDay(const char* text, ServerState& server);
void parsePortRange(const char* value, ServerState& server, RuleCondition* condition);

void feedConditionToken(RuleCondition* condition, const char* token, ServerState& server);
void feedRuleToken(AccessRule* rule, const char* token, ServerState& server);
// One string of the access block, at the reader's current depth.
void feedAccessToken(ConfigReader& reader, const char* token);
// A closing parenthesis inside the access block, before the depth drops:
// reports a condition or a rule with the wrong number of strings.
void closeAccessGroup(ConfigReader& reader);

void validateRules(ServerState& server);

// A token as a message shows it: on one line, control bytes escaped, cut
// after 60 characters. Answers buffer.
constexpr size_t kShownTokenSize = 256;
const char* shownToken(const char* token, char (&buffer)[kShownTokenSize]);

}  // namespace marrowfen
