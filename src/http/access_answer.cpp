/*
 * Turns the access rules' outcome into a result code and, for a refusal or redirect, queues the
 * reply itself. The rules run twice over one evaluation context, first for caching, then for the
 * deciding action. Either pass may end in a pending login, reported before anything is queued.
 */
#include "http/access_answer.h"

#include <cstdio>
#include <cstring>

#include "access/access_rule.h"
#include "http/message_pages.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

int32_t checkAccess(Connection* c) {
    ServerState& server = *c->server;
    RuleEvaluation context;
    bool noCache = decideAccess(c, &context, ACT_NO_CACHE) != nullptr;
    if (context.loginPending) return ACCESS_WAITING;
    // Kept out of the cache both ways: nothing of it is stored, so no copy
    // is looked for either (no look-up in the cache tree).
    if (noCache && c->partner) {
        c->partner->flags |= CF_NO_WRITE;
        c->flags |= CF_NO_READ;
    }
    // Tested after the cache pass, so a peer's request still gets the no-cache flags but skips the
    // deciding rules.
    if (server.peerNet.anonProxy && (c->peerFlags & PF_FROM_PEER)) return ACCESS_ALLOWED;

    AccessRule* rule = decideAccess(c, &context, kMaskDecide);
    if (context.loginPending) return ACCESS_WAITING;
    if (!rule) return ACCESS_NO_DECISION;
    const char* argument = rule->argument ? rule->argument : "";
    switch (rule->action) {
    case ACT_REDIRECT:
        sendRedirect(c, argument);
        return ACCESS_ANSWERED;
    case ACT_BLOCK:
        // A block after a failed login asks for credentials (407) instead of refusing with 403.
        if (context.authFailed) {
            sendLoginPage(c, argument);
        } else {
            sendMessagePage(c, *argument ? argument : "Access blocked", "403 Access blocked");
        }
        return ACCESS_ANSWERED;
    default:
        return ACCESS_ALLOWED;
    }
}

void sendRedirect(Connection* c, const char* target) {
    static const char kHead[] = "HTTP/1.0 301\r\nLocation: ";
    // The client connection ends with the redirect.
    static const char kEnd[] = "\r\nConnection: close\r\n\r\n";
    // sizeof counts the closing NUL, which must stay out of the reply.
    queueOutput(c, kHead, sizeof kHead - 1);
    queueOutput(c, target, static_cast<int32_t>(strlen(target)));
    queueOutput(c, kEnd, sizeof kEnd - 1);
}

void sendLoginPage(Connection* c, const char* argument) {
    // The fixed text takes 47 of 8195 usable characters; snprintf cuts an argument beyond 8148.
    char message[8196];
    snprintf(message, sizeof message, "Wrong username or password or domain group<p />%s", argument);
    sendMessagePage(c, message,
                    "407 Proxy login required\r\nProxy-Authenticate: Basic realm=\"Please login to the proxy\"");
}

}  // namespace marrowfen
