#pragma once
#include <cstdint>

#include "access/access_rule.h"
#include "base/string_table.h"

namespace marrowfen {

struct Connection;
struct LocalClock;
struct ServerState;
struct UrlParts;

// The context of one pass over the rules; made fresh for every pass.
struct RuleEvaluation {
    RuleCondition* condition;
    Connection* connection;
    AccessRule* rule;
    StringTable labels;    // labels set during this pass
    AccessRule* result;    // the rule that decided
    int32_t authFailed;    // a User Auth test outside an And rule found no valid login
    int32_t mayWait;       // the request can wait for the login command (checkAccess)
    int32_t loginPending;  // out: it waits; the evaluation is repeated then
};

// Answers of checkAccess (http/access_answer.h).
enum AccessAnswer : int32_t {
    ACCESS_ANSWERED = 0,  // a page or a redirection is queued; do not forward
    ACCESS_ALLOWED = 1,
    ACCESS_NO_DECISION = 2,
    ACCESS_WAITING = 3,  // the login command runs; the request waits for it
};

// The questions callers ask.
constexpr int32_t kMaskDecide = ACT_BLOCK + ACT_ALLOW + ACT_REDIRECT;
constexpr int32_t kMaskInternalCommand = ACT_BLOCK + ACT_ADMIN;

// Seconds between two reads of the ARP table.
constexpr int32_t kArpRefreshSeconds = 300;

AccessRule* evaluateRules(Connection* c, RuleEvaluation* context, int32_t mask);
// The same pass over every rule in turn, without the host index.
AccessRule* evaluateRulesUnindexed(Connection* c, RuleEvaluation* context, int32_t mask);
AccessRule* findMatchingRule(Connection* c, int32_t mask);
// A pass of checkAccess: the request may wait for the login command
// (context->loginPending), and every pass takes its answer.
AccessRule* decideAccess(Connection* c, RuleEvaluation* context, int32_t mask);
bool conditionHolds(RuleEvaluation* context);
// The command of the first User Auth condition in the rules, or null when no
// rule asks for a login; kept with the rule index (access/rule_index.cpp),
// so that a SOCKS handshake does not walk every rule.
const char* firstLoginCommand(const ServerState& server);
int32_t refreshArpTable(ServerState& server);
// refreshArpTable with the table's file and the current time given.
int32_t refreshArpTableFrom(ServerState& server, const char* path, int32_t now);
// The local time of the client's request, worked out once per exchange.
LocalClock ensureLocalTime(Connection* c);
int32_t requestPort(UrlParts* url);

}  // namespace marrowfen
