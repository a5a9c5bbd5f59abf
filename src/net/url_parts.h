#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/ip_address.h"
#include "records/url_parts.h"

namespace marrowfen {

// Splits text into parts. Answers 1, or 0 when the text has no ':' or its
// host has brackets around anything but an IPv6 address (a zone included).
// "host:port" without "//" is a CONNECT target and gets scheme https.
int parseUrl(UrlParts* parts, const char* text);
// The one spelling of a host name: lower case, without trailing dots, a
// numeric host in any form the IPv4 address conversion reads as its dotted
// decimal address, and an IPv6 literal as its shortest text in brackets
// (an IPv4-mapped one as the IPv4 address).
std::string canonicalHost(const std::string& host);
// Puts the host of a request's parts, and the host inside its URL text (a
// malloc'ed string, replaced when it changes), into canonicalHost's
// spelling, so that rules, routing and the cache see one name per host.
void settleHost(char** url, UrlParts* parts);
// The address a host names by itself: any form the IPv4 conversion reads,
// or an IPv6 address in brackets.
bool hostLiteral(const char* host, IpAddress* addr);
// Empties every text and sets the port to 0.
void freeUrlParts(UrlParts* parts);
// The port; a port of 0 first becomes 443 for https (any case), else 80.
int32_t defaultPort(UrlParts* parts);
// The port a URL of this scheme means without one: 443 for https, else 80.
int32_t schemePort(const std::string& scheme);
// Letters and digits kept, every other byte as %xx (lowercase hex); stops
// early so that the result and its terminator fit in size bytes.
void percentEncode(char* dest, size_t size, const char* text);

}  // namespace marrowfen
