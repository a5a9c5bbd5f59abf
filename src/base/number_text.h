#pragma once
// Numbers and IPv4 addresses as text without printf, whose format parsing
// was a large share of the work done for each request.
#include <cstdint>
#include <string>

namespace marrowfen {

// What "%lli" writes.
void appendDecimal(std::string& out, long long value);
// What "%x" writes.
void appendHex(std::string& out, unsigned value);
// The dotted form of an address in network byte order, as inet_ntoa writes
// it, into out (at least 16 bytes); answers its length.
int formatDotted(uint32_t addr, char* out);
// The same as a string.
std::string dotted(uint32_t addr);

}  // namespace marrowfen
