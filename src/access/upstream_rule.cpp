#include "access/upstream_rule.h"

#include <cctype>
#include <cstring>

#include "access/access_rule.h"
#include "admin/error_log.h"
#include "base/number_parse.h"
#include "net/url_parts.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

constexpr const char kSocks5Scheme[] = "socks5://";
constexpr size_t kMaxHostLength = 253;

bool hostNameCharacters(const std::string& host) {
    if (host.empty() || host.size() > kMaxHostLength) return false;
    for (unsigned char ch : host)
        if (!isalnum(ch) && ch != '.' && ch != '-' && ch != '_') return false;
    return true;
}

}  // namespace

UpstreamProxy parseUpstreamProxy(const char* argument) {
    UpstreamProxy proxy{UPSTREAM_NONE, "", 0};
    if (argument == nullptr) return proxy;
    int32_t kind = UPSTREAM_HTTP;
    if (strncmp(argument, kSocks5Scheme, sizeof kSocks5Scheme - 1) == 0) {
        kind = UPSTREAM_SOCKS5;
        argument += sizeof kSocks5Scheme - 1;
    }
    const char* colon = strrchr(argument, ':');
    if (colon == nullptr || colon[1] == '\0' || strlen(colon + 1) > 5) return proxy;
    NumberRead port = readDecimal(colon + 1, 65535);
    if (!numberFits(port) || *port.end != '\0') return proxy;
    std::string host(argument, static_cast<size_t>(colon - argument));
    // An IPv6 address stands in brackets, kept in its one spelling.
    IpAddress literal{};
    bool bracketed = !host.empty() && host[0] == '[';
    if (bracketed && !hostLiteral(host.c_str(), &literal)) return proxy;
    if (port.value < 1 || (!bracketed && !hostNameCharacters(host))) return proxy;
    proxy.kind = kind;
    proxy.host = bracketed ? ipHostText(literal) : host;
    proxy.port = static_cast<uint16_t>(port.value);
    return proxy;
}

void validateUpstreamRules(ServerState& server) {
    for (int32_t i = 0; i < server.ruleCount; i++) {
        AccessRule& rule = server.rules[i];
        if (rule.action != ACT_OTHER_PROXY) continue;
        const char* argument = rule.argument ? rule.argument : "";
        UpstreamProxy proxy = parseUpstreamProxy(argument);
        if (proxy.kind != UPSTREAM_NONE) continue;
        logError(&server, "Other Proxy needs host:port or socks5://host:port: %s\n", argument);
        // An action no request can match: the rule never decides.
        rule.action = 0;
    }
}

}  // namespace marrowfen
