// The rule language: the strings of the access block one by one, each line
// of the input one string, its first byte the parenthesis depth below the
// block (0-3). The compiled rules are then asked about a few requests,
// unless a User Auth condition would run its command.
#include <cstring>
#include <string>

#include "access/access_rule.h"
#include "access/config_reader.h"
#include "access/rule_eval.h"
#include "base/byte_buffer.h"
#include "fuzz/harness.h"
#include "http/access_answer.h"
#include "http/exchange.h"
#include "http/request_parser.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::isolate();
    return 0;
}

namespace {

bool runsCommands(const ServerState& server) {
    for (int32_t r = 0; r < server.ruleCount; r++) {
        const AccessRule& rule = server.rules[r];
        for (int32_t i = 0; i < rule.conditionCount(); i++)
            if (rule.conditions[i].type == COND_USER_AUTH) return true;
    }
    return false;
}

void ask(ServerState& server, const char* requestLine) {
    Connection* c = newConnection(server, nullptr);
    c->remoteAddr = ipv4Address(0x1401a8c0);  // 192.168.1.20
    bufferAppend(&c->in, requestLine, static_cast<int32_t>(strlen(requestLine)));
    bufferAppend(&c->in, "\n", 1);
    if (readRequestHead(c).after == After::Keep && c->partner) {
        for (int32_t mask : {kMaskDecide, kMaskInternalCommand, int32_t{ACT_NO_CACHE}, int32_t{ACT_ANON},
                             int32_t{ACT_OTHER_PROXY | ACT_NO_PROXY}})
            findMatchingRule(c, mask);
        checkAccess(c);
    }
    destroyConnection(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServerState* server = fuzz::newServer();
    ConfigReader reader{server, 1, 1, 0, -1, -1, -1};
    std::string input = fuzz::text(data, size);
    size_t at = 0;
    while (at < input.size()) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        std::string token = input.substr(at, end - at);
        at = end + 1;
        if (token.empty()) continue;
        reader.depth = reader.accessDepth + (static_cast<unsigned char>(token[0]) & 3);
        feedAccessToken(reader, token.c_str() + 1);
    }
    validateRules(*server);
    if (!runsCommands(*server)) {
        ask(*server, "GET http://www.example.org:8080/a/b.html?c=d HTTP/1.1");
        ask(*server, "CONNECT secure.example:443 HTTP/1.1");
        ask(*server, "GET http://10.1.2.3/ HTTP/1.0");
    }
    fuzz::releaseServer(server);
    return 0;
}

}  // namespace marrowfen
