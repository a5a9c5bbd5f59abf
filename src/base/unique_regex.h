#pragma once
// A compiled pattern with one owner, freed once when the owner goes. It
// lives on the heap so that moving its owner never moves the compiled state.
#include <regex.h>

#include <memory>

namespace marrowfen {

struct RegexFreer {
    void operator()(regex_t* regex) const {
        regfree(regex);
        delete regex;
    }
};
using UniqueRegex = std::unique_ptr<regex_t, RegexFreer>;

// The compiled pattern, or null when regcomp refuses it.
inline UniqueRegex compileRegex(const char* pattern, int flags) {
    auto* regex = new regex_t;
    if (regcomp(regex, pattern, flags) != 0) {
        delete regex;
        return nullptr;
    }
    return UniqueRegex(regex);
}

}  // namespace marrowfen
