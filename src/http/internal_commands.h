#pragma once
#include <cstdint>

namespace marrowfen {

struct Connection;

// Answers the command named by path on client c ("/ping", "/pinganon/<key>",
// "/registerProxy", "/shutdown", "/stats"). Always 1: the request is consumed.
int dispatchInternalCommand(Connection* c, const char* path);

// Appends the statistics report to c's output.
void writeStatistics(Connection* c);

// The key of "/pinganon/<key>": up to eight hexadecimal digits, stopping at
// the first other character; no digits give 0.
uint32_t readPingAnonKey(const char* digits);

}  // namespace marrowfen
