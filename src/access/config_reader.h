#pragma once
#include <cstdint>

struct ServerState;

// State of one pass over the configuration file. The current rule and
// condition are kept as indices because addRule and addCondition may move
// the arrays they live in.
struct ConfigReader {
    ServerState* server;
    int32_t depth;          // parenthesis nesting
    int32_t accessDepth;    // -1 outside the access block
    int32_t conditionDepth; // depth of condition strings, fixed by the first string of the block
    int32_t currentRule;    // index into server->rules, -1 unset
    int32_t conditionRule;  // rule holding the current condition, -1 unset
    int32_t currentCondition; // index into that rule's conditions, -1 unset
};
