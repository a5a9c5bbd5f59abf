#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "access/config_reader.h"

namespace marrowfen {

struct ServerState;

// Default authentication command: user name, password and domain, in that order.
extern const char kDefaultUserAuthCmd[];

// Size of the token buffer of readConfig; a token may hold 8194 characters.
constexpr int32_t kConfigTokenSize = 8196;

// Lowest accepted value of the three time-outs.
constexpr int32_t kMinTimeOutSeconds = 5;
// Largest memoryCacheMaxKB taken: a hit from memory goes to its client's queue
// whole, so each client may hold a copy; no more than one large relay read.
constexpr int32_t kMaxMemoryCacheKB = 1000;

// Seconds between two looks at the configuration file.
constexpr int32_t kConfigCheckSeconds = 5;

// Where a file stops reading as a whole: the line of a quote that is never
// closed, or of a parenthesis that is never closed or closes nothing.
// line 0: the file is whole.
struct ConfigBreak {
    int32_t line;
    const char* what;
};
ConfigBreak findConfigBreak(const std::string& text);

int32_t checkConfig(ServerState& server, int32_t now);
int32_t readConfig(ServerState& server);
int32_t nextToken(ConfigReader& reader, char* buffer, int32_t size, FILE* file);
void validateConfig(ServerState& server);
void resetReloadedSettings(ServerState& server);

}  // namespace marrowfen
