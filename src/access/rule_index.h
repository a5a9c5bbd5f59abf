#pragma once
#include <cstdint>
#include <string>

namespace marrowfen {

struct ServerState;

// Finds the rules a request has to look at without walking the whole list.
//
// A rule is left out of a request's walk only when it provably cannot apply:
// it is not an And rule and every condition it has is a Host test without
// "is not" (or a condition without a value, which never holds), and none of
// its Host values is a suffix of the request's host. Such a rule has no side
// effects when tested, so passing over it is the same as testing it. Every
// other rule (And rules, "is not", Label tests, User Auth, mixed types) is
// always looked at, in file order.
struct RuleIndex;

// Builds the index over server.rules, replacing any earlier one.
void buildRuleIndex(ServerState& server);
// Forgets the index; evaluation then walks every rule.
void dropRuleIndex(ServerState& server);

// The rules one request must look at, in file order.
struct RuleWalk {
    const int32_t* always;  // rules looked at for every request
    int32_t alwaysCount;
    const int32_t* hits;  // rules whose Host value is a suffix of the host
    int32_t hitCount;
    int32_t a, b;  // read positions in the two lists
    bool plain;    // no index: every rule in turn
};

// Prepares the walk for a request to host. The lists stay valid until the
// next call on this thread or the next change of the index.
void startRuleWalk(const ServerState& server, const std::string& host, RuleWalk* walk);

// The first rule after the given index that the walk must look at, or the
// rule count when none is left.
inline int32_t nextRule(RuleWalk& walk, int32_t after, int32_t ruleCount) {
    if (walk.plain) return after + 1;
    while (walk.a < walk.alwaysCount && walk.always[walk.a] <= after) walk.a++;
    while (walk.b < walk.hitCount && walk.hits[walk.b] <= after) walk.b++;
    int32_t x = walk.a < walk.alwaysCount ? walk.always[walk.a] : ruleCount;
    int32_t y = walk.b < walk.hitCount ? walk.hits[walk.b] : ruleCount;
    return x < y ? x : y;
}

}  // namespace marrowfen
