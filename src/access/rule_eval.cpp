#include "access/rule_eval.h"

#include <arpa/inet.h>
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "access/rule_index.h"
#include "access/user_auth.h"
#include "admin/error_log.h"
#include "base/helpers.h"
#include "base/unique_file.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

const char kArpPath[] = "/proc/net/arp";

bool hostEndsWith(const std::string& host, const char* suffix) {
    size_t n = strlen(suffix);
    return n <= host.size() && memcmp(host.data() + host.size() - n, suffix, n) == 0;
}

bool inTimeWindow(const RuleCondition* condition, LocalClock t) {
    int32_t minute = t.minuteOfDay;
    int32_t start = condition->parsed.minutes.start;
    int32_t end = condition->parsed.minutes.end;
    if (start <= end) return start <= minute && minute < end;
    return minute >= start || minute < end;
}

bool macMatches(Connection* c, const char* value) {
    ServerState& server = *c->server;
    refreshArpTable(server);
    // The ARP table knows IPv4 neighbours only.
    if (!isIpv4(c->remoteAddr)) return false;
    char dotted[kIpTextSize];
    formatIpAddress(c->remoteAddr, dotted);
    TableEntry* entry = tableFind(&server.arpTable, dotted);
    return entry && entry->value && strcmp(entry->value, value) == 0;
}

bool ruleApplies(RuleEvaluation* context, AccessRule* rule) {
    for (int32_t i = 0; i < rule->conditionCount(); i++) {
        context->condition = &rule->conditions[i];
        if (conditionHolds(context)) return true;
        // The pass is repeated once the command has answered.
        if (context->loginPending) return false;
    }
    return false;
}

bool takesPart(int32_t action, int32_t mask) {
    // The test for a positive action keeps negative values out, whose set bits would otherwise
    // match the mask.
    return action == ACT_AND || action == ACT_LABEL || (action > 0 && (action & mask) != 0);
}

const char* skipField(const char* p) {
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') p++;
    return p;
}

}  // namespace

bool conditionHolds(RuleEvaluation* context) {
    RuleCondition* condition = context->condition;
    Connection* c = context->connection;
    if (!condition->value) return false;
    const char* value = condition->value;
    const char* url = c->url ? c->url : "";
    bool holds = false;
    switch (condition->type) {
    case COND_HOST:
        holds = hostEndsWith(c->urlParts.host, value);
        break;
    case COND_URL:
        holds = strstr(url, value) != nullptr;
        break;
    case COND_URL_PATH:
        holds = strstr(c->urlParts.path.c_str(), value) != nullptr;
        break;
    case COND_USER_IP: {
        const auto& range = condition->parsed.range;
        holds = range.first <= c->remoteAddr && c->remoteAddr <= range.last;
        break;
    }
    case COND_MAC_ADDRESS:
        holds = macMatches(c, value);
        break;
    case COND_TIME:
        holds = inTimeWindow(condition, ensureLocalTime(c));
        break;
    case COND_DAY_OF_WEEK:
        holds = condition->parsed.weekday != -1 && ensureLocalTime(c).weekday == condition->parsed.weekday;
        break;
    case COND_USER_AUTH:
        holds = authenticateUser(c, context, condition);
        break;
    case COND_LABEL:
        holds = tableFind(&context->labels, value) != nullptr;
        break;
    case COND_URL_REGEX:
        holds = condition->regex && regexec(condition->regex.get(), url, 0, nullptr, 0) == 0;
        break;
    case COND_PORT: {
        int32_t port = requestPort(&c->urlParts);
        holds = condition->parsed.ports.low <= port && port <= condition->parsed.ports.high;
        break;
    }
    default:
        // Dest IP lands here too: the destination is resolved only after the rules ran.
        logError(c->server, "Condition type %i cannot be tested\n", condition->type);
        break;
    }
    return condition->op == OP_IS_NOT ? !holds : holds;
}

namespace {

// mayWait: the request can wait for the login command (checkAccess only).
AccessRule* walkRules(Connection* c, RuleEvaluation* context, int32_t mask, bool indexed, bool mayWait) {
    memset(static_cast<void*>(context), 0, sizeof *context);
    context->mayWait = mayWait;
    context->connection = c;
    ServerState& server = *c->server;
    RuleWalk walk;
    if (indexed) {
        startRuleWalk(server, c->urlParts.host, &walk);
    } else {
        walk = RuleWalk{nullptr, 0, nullptr, 0, 0, 0, true};
    }
    for (int32_t i = nextRule(walk, -1, server.ruleCount); i < server.ruleCount;
         i = nextRule(walk, i, server.ruleCount)) {
        AccessRule* rule = &server.rules[i];
        context->rule = rule;
        if (!takesPart(rule->action, mask)) continue;
        bool applies = ruleApplies(context, rule);
        if (context->loginPending) break;
        if (rule->action == ACT_AND) {
            if (applies) continue;
            // Pass over the rest of the chain, its last rule included.
            i++;
            while (i < server.ruleCount && server.rules[i].action == ACT_AND) i++;
            continue;
        }
        if (rule->action == ACT_LABEL) {
            if (applies && rule->argument) tableInsert(&context->labels, rule->argument, "");
            continue;
        }
        if (applies) {
            context->result = rule;
            break;
        }
    }
    tableClear(&context->labels);
    return context->result;
}

}  // namespace

AccessRule* evaluateRules(Connection* c, RuleEvaluation* context, int32_t mask) {
    return walkRules(c, context, mask, true, false);
}

AccessRule* evaluateRulesUnindexed(Connection* c, RuleEvaluation* context, int32_t mask) {
    return walkRules(c, context, mask, false, false);
}

AccessRule* findMatchingRule(Connection* c, int32_t mask) {
    RuleEvaluation context{};
    return evaluateRules(c, &context, mask);
}

AccessRule* decideAccess(Connection* c, RuleEvaluation* context, int32_t mask) {
    return walkRules(c, context, mask, true, true);
}

int32_t refreshArpTable(ServerState& server) { return refreshArpTableFrom(server, kArpPath, nowSeconds()); }

int32_t refreshArpTableFrom(ServerState& server, const char* path, int32_t now) {
    if (now < server.arpNextRefresh) return 1;
    server.arpNextRefresh = now + kArpRefreshSeconds;
    tableClear(&server.arpTable);
    UniqueFile file(fopen(path, "re"));
    if (!file) {
        logError(&server, "cannot open arp cache: %s\n", errnoText());
        return 0;
    }
    char line[1024];
    bool heading = true;
    bool lineStart = true;
    while (fgets(line, sizeof line, file.get())) {
        // The remainder of an overlong line is not a line of its own.
        bool atStart = lineStart;
        lineStart = strchr(line, '\n') != nullptr;
        if (!atStart) continue;
        if (heading) {
            heading = false;
            continue;
        }
        const char* address = line;
        const char* addressEnd = skipField(address);
        const char* p = skipField(skipBlanks(addressEnd));  // hardware type
        p = skipField(skipBlanks(p));                       // flags
        const char* hardware = skipBlanks(p);
        const char* hardwareEnd = skipField(hardware);
        if (addressEnd == address || hardwareEnd == hardware) continue;
        std::string key(address, addressEnd);
        std::string value(hardware, hardwareEnd);
        tableInsert(&server.arpTable, key.c_str(), value.c_str());
    }
    return 1;
}

LocalClock ensureLocalTime(Connection* c) {
    ClientConnection* client = clientOf(c);
    if (c->flags & CF_LOCALTIME) return client->localClock;
    c->flags |= CF_LOCALTIME;
    time_t when = c->lastActive;
    struct tm local {};
    localtime_r(&when, &local);
    client->localClock =
        LocalClock{static_cast<int16_t>(local.tm_hour * 60 + local.tm_min), static_cast<int8_t>(local.tm_wday)};
    return client->localClock;
}

int32_t requestPort(UrlParts* url) {
    // Port 0 means the URL named none. The default is written back: 443 for https in any letter
    // case, 80 for every other scheme.
    if (url->port == 0) url->port = strcasecmp(url->scheme.c_str(), "https") == 0 ? 443 : 80;
    return url->port;
}

}  // namespace marrowfen
