#pragma once
#include <string>

namespace marrowfen {

struct Connection;
struct ServerState;

// Query prefix of the search service for cached copies of a page; the
// percent-encoded URL goes behind it.
inline constexpr const char* searchCachePrefix = "http://www.google.com/search?q=cache%3a";

// The SOCKS5 general-failure reply: version 5, reply 1, reserved, IPv4
// address 0.0.0.0, port 0.
inline constexpr char kSocksFailureReply[10] = {5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
// The same for a version-4 client: request rejected or failed (0x5B).
inline constexpr char kSocks4FailureReply[8] = {0, 0x5B, 0, 0, 0, 0, 0, 0};

// Every page queues its bytes with queueOutput; none closes the connection.
// Message texts are HTML as they are: text taken from the request must have
// passed through escapeHtml.
void sendMessagePage(Connection* c, const char* message, const char* statusText);
void sendErrorPage(Connection* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same page under its own status line, such as "502 Bad Gateway".
void sendStatusPage(Connection* c, const char* statusText, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// "502 Bad Gateway", or "504 Gateway Timeout" for the time-out page.
void sendConnectErrorPage(Connection* c, const char* message);
void sendPlainPage(Connection* c, const char* statusText, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// `<base href="...">` of our front end, empty without one.
std::string baseHrefText(const ServerState* server);
// Queues it; as one chunk for a chunked body.
void appendBaseHref(Connection* c, bool asChunk = false);
void appendJoined(Connection* c, const char* a, const char* b);
std::string escapeHtml(const char* text);

}  // namespace marrowfen
