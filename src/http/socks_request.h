#pragma once
#include <cstdint>
#include <string>

#include "base/ip_address.h"

namespace marrowfen {

// Fixed part of a SOCKS4 request before its user id.
constexpr int32_t kSocks4Fixed = 8;
// SOCKS5 address types.
constexpr unsigned char kSocksIpv4Type = 1;
constexpr unsigned char kSocksNameType = 3;
constexpr unsigned char kSocksIpv6Type = 4;

// One SOCKS request (version 4, or 5 for any other first byte) as read from
// the start of a client's input.
struct SocksRequest {
    unsigned char version = 0;
    unsigned char command = 0;
    IpAddress addr{};         // unset for a name
    uint16_t port = 0;        // network byte order
    bool named = false;       // host is a name to resolve
    std::string host;         // the name, or the address as a URL carries it
    int32_t length = 0;       // bytes the request takes
    bool userIdOpen = false;  // a SOCKS4 user id that has not ended in the data
};

// Reads a request from p[0, n). Answers 1 when it is complete (a SOCKS4
// request from its first 8 bytes on), else 0.
int readSocksRequest(const unsigned char* p, int32_t n, SocksRequest* request);

}  // namespace marrowfen
