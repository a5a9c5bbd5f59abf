#pragma once
#include <cstdio>
#include <string>

namespace marrowfen {

// The lines written to an error-log stream, without their time prefixes.
inline std::string loggedLines(FILE* log) {
    std::string all;
    rewind(log);
    char line[1024];
    while (fgets(line, sizeof line, log) != nullptr) {
        std::string text = line;
        all += text.size() > 9 && text[8] == ':' ? text.substr(9) : text;
    }
    return all;
}

}  // namespace marrowfen
