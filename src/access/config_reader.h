#pragma once
#include <cstdint>

namespace marrowfen {

struct ServerState;

// State of one pass over the configuration file. The current rule and
// condition are kept as indices because addRule and addCondition may move
// the arrays they live in.
struct ConfigReader {
    ServerState* server;
    int32_t depth;             // parenthesis nesting
    int32_t accessDepth;       // -1 outside the access block
    int32_t conditionDepth;    // depth of condition strings, fixed by the first string of the block
    int32_t currentRule;       // index into server->rules, -1 unset
    int32_t conditionRule;     // rule holding the current condition, -1 unset
    int32_t currentCondition;  // index into that rule's conditions, -1 unset

    // For messages only; they change nothing that is read.
    int32_t line = 1;              // line of the file being read
    int32_t quoteLine = 0;         // line where the open string began
    int32_t conditionStrings = 0;  // strings in the open condition's parentheses
    int32_t ruleStrings = 0;       // rule strings in the open rule's parentheses
    int32_t rulesClosed = 0;       // rule parentheses closed so far
    bool afterUnknownKey = false;  // the last string outside the access block was an unknown key
};

}  // namespace marrowfen
