#include "http/socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "access/rule_eval.h"
#include "access/user_auth.h"
#include "admin/error_log.h"
#include "anon/peer_net.h"
#include "base/header_line.h"
#include "base/helpers.h"
#include "base/must_alloc.h"
#include "http/access_answer.h"
#include "http/message_pages.h"
#include "http/relay.h"
#include "http/router.h"
#include "http/socks_request.h"
#include "http/upstream_proxy.h"
#include "net/resolver.h"
#include "net/url_parts.h"
#include "records/connection.h"
#include "records/phase.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

constexpr int kUrlSize = 1024;
constexpr unsigned char kMethodChoice[2] = {5, 0};
constexpr unsigned char kMethodLogin = 2;
constexpr unsigned char kLoginVersion = 1;
constexpr unsigned char kLoginPassed[2] = {kLoginVersion, 0};
constexpr unsigned char kLoginRefused[2] = {kLoginVersion, 1};

const unsigned char* unreadBytes(const Connection* c) {
    return reinterpret_cast<const unsigned char*>(c->in.data + c->in.start);
}

int32_t unreadCount(const Connection* c) { return c->in.data ? c->in.end - c->in.start : 0; }

void dropInput(Connection* c) {
    if (c->in.data) c->in.start = c->in.end;
}

void setUrl(Connection* c, const char* url) {
    free(c->url);
    c->url = mustStrdup(url);
    c->urlParts = UrlParts{};
    parseUrl(&c->urlParts, url);
    settleHost(&c->url, &c->urlParts);
}

// A name goes into the URL that the access rules read and is then looked
// up: anything but host-name characters could make the two disagree.
bool plainHostName(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char ch : name) {
        if (!isalnum(ch) && ch != '-' && ch != '.' && ch != '_') return false;
    }
    return true;
}

// The request is answered by a page already queued on c (the SOCKS failure
// reply): c relays nothing more and closes once the reply has gone.
int refused(Connection* c, Connection* s) {
    enterClosing(s);
    c->headRead = true;
    enterDraining(c);
    dropInput(c);
    return SOCKS_HANDLED;
}

// After a failed step: a queued failure reply is still delivered.
int failed(Connection* c, Connection* s) {
    if (!outputDrained(c)) return refused(c, s);
    return SOCKS_CLOSE;
}

int handleConnect(Connection* c, Connection* s, const SocksRequest& request, int32_t requestStart) {
    ServerState& server = *c->server;
    PeerNet& net = server.peerNet;
    c->flags |= CF_SOCKS_CONNECT;
    s->flags |= CF_SOCKS_CONNECT;
    // While the network is on, every local SOCKS connect goes through a peer.
    if (net.anonProxy && !(c->peerFlags & PF_FROM_PEER)) {
        int choice = choosePeers(s);
        if (choice == PEERS_REFUSED) return refused(c, s);
        if (choice == PEERS_CHOSEN) {
            s->peerFlags |= PF_VIA_PEER;
            // The next member relays the whole stream, user id included.
            if (c->socksStage == kSocks4UserIdRest) c->socksStage = kSocksRequest;
        }
    }
    bool viaPeer = (s->peerFlags & PF_VIA_PEER) != 0;
    // An upstream proxy connects to the target, a name included; only the
    // upstream's own name may need a lookup here.
    bool viaUpstream = !viaPeer && chooseUpstream(c, s);
    bool resolve = viaUpstream ? !knownUpstreamAddress(s) : request.named && !viaPeer;
    // The success reply waits for the connect (through an upstream, for its
    // confirmation: confirmsConnect); a failed lookup or connect gets the
    // failure reply instead.
    if (resolve) {
        if (!startResolve(s)) return failed(c, s);
    } else {
        if (connectUpstream(s) == -1) return failed(c, s);
    }
    // Raw bytes both ways from now on.
    s->headRead = true;
    c->headRead = true;
    enterRelaying(c);
    if (viaPeer) {
        PeerEntry* entry = currentPeerEntry(s);
        if (entry == nullptr) {
            logError(&server, "Not able to find another anon proxy.\n");
            return SOCKS_CLOSE;
        }
        s->peerSlot = pendingOutput(s) + 1;
        unsigned char prefix[kRelayPrefixLength];
        prefix[0] = kPeerRelayPrefix;
        memcpy(prefix + 1, &entry->key, sizeof entry->key);
        prefix[5] = 0;
        queueOutput(s, reinterpret_cast<const char*>(prefix), sizeof prefix);
        // The request itself and whatever the client sent behind it.
        queueOutput(s, c->in.data + requestStart, c->in.end - requestStart);
    } else {
        // Bytes the client sent right behind its request are its first data.
        queueOutput(s, c->in.data + c->in.start, unreadCount(c));
    }
    dropInput(c);
    return SOCKS_HANDLED;
}

// A listener for one connection from the address the request names. Off
// unless socksBind is set: it opens a port of this machine to the outside.
int handleBind(Connection* c, Connection* s, const SocksRequest& request) {
    ServerState& server = *c->server;
    PeerNet& net = server.peerNet;
    if (!server.socksBind || request.named) {
        if (c->flags & CF_SOCKS4) {
            queueOutput(c, kSocks4FailureReply, sizeof kSocks4FailureReply);
        } else {
            // "Command not supported", or with binding on "address type not
            // supported": a name cannot say where the caller comes from.
            char code = server.socksBind ? 8 : 7;
            const char reply[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
            queueOutput(c, reply, sizeof reply);
        }
        return refused(c, s);
    }
    c->flags |= CF_SOCKS_BIND;
    s->flags |= CF_SOCKS_BIND;
    s->headRead = true;
    c->headRead = true;
    enterRelaying(c);
    // Binding is not relayed through the network; a local client gets no reply.
    if (!(net.anonProxy && !(c->peerFlags & PF_FROM_PEER))) {
        if (!bindSocksPort(s)) return SOCKS_CLOSE;
        enterConnecting(s);
        s->lastActive = nowSeconds();
        sendSocksSuccess(c);
    }
    dropInput(c);
    return SOCKS_HANDLED;
}

// Stage 1: the request, complete or waited for.
int handleRequest(Connection* c) {
    SocksRequest request;
    if (!readSocksRequest(unreadBytes(c), unreadCount(c), &request)) return SOCKS_MORE;
    Connection* s = c->partner;
    if (s == nullptr) return SOCKS_CLOSE;
    int32_t requestStart = c->in.start;
    c->in.start += request.length;
    if (request.version == kSocks4Version) {
        c->flags |= CF_SOCKS4;
        s->flags |= CF_SOCKS4;
    }
    s->targetAddr = request.addr;
    s->targetPort = request.port;
    char url[kUrlSize];
    int port = ntohs(request.port);
    snprintf(url, sizeof url, "socks://%s:%i", request.host.c_str(), port);
    setUrl(c, url);
    setUrl(s, url);

    if (port == 0) {
        logError(c->server, "socks has port number of 0, let's close the connection: %s:%i\n", request.host.c_str(),
                 port);
        enterClosing(c);
        return SOCKS_CLOSE;
    }
    if (request.named && !plainHostName(request.host)) {
        logError(c->server, "socks bad host name, let's close the connection: %s:%i\n", shownText(url).c_str(), port);
        enterClosing(c);
        return SOCKS_CLOSE;
    }
    // Checked while the head is still open, so that a refusal reaches the
    // client as the SOCKS failure reply.
    int32_t access = checkAccess(c);
    if (access == ACCESS_ANSWERED) return refused(c, s);
    if (access == ACCESS_WAITING) {
        // Read again once the login command has answered.
        c->in.start = requestStart;
        return SOCKS_HANDLED;
    }

    if (request.userIdOpen) c->socksStage = kSocks4UserIdRest;
    switch (request.command) {
    case kSocksConnect:
        return handleConnect(c, s, request, requestStart);
    case kSocksBind:
        return handleBind(c, s, request);
    default:
        logError(c->server, "unknown socks cmd: %i\n", request.command);
        return SOCKS_CLOSE;
    }
}

// A SOCKS 5 login: version 1, the name and the password, each after its
// length byte. The command checks it as it checks an HTTP login; the
// request's rules then take the same answer.
int handleLogin(Connection* c) {
    const unsigned char* p = unreadBytes(c);
    int32_t n = unreadCount(c);
    Connection* s = c->partner;
    const char* command = firstLoginCommand(*c->server);
    if (s == nullptr || command == nullptr) return SOCKS_CLOSE;
    if (p[0] != kLoginVersion) {
        queueOutput(c, reinterpret_cast<const char*>(kLoginRefused), sizeof kLoginRefused);
        return refused(c, s);
    }
    if (n < 2 || n < 3 + p[1] || n < 3 + p[1] + p[2 + p[1]]) return SOCKS_MORE;
    std::string user(reinterpret_cast<const char*>(p + 2), p[1]);
    std::string password(reinterpret_cast<const char*>(p + 3 + p[1]), p[2 + p[1]]);
    int32_t length = 3 + p[1] + p[2 + p[1]];
    // A colon in the name would move it into the password.
    int32_t check = LOGIN_REFUSED;
    if (user.find(':') == std::string::npos) {
        std::string pair = user + ":" + password;
        c->credentials = encodeBase64(pair);
        explicit_bzero(pair.data(), pair.size());
        check = checkLogin(c, command, true);
    }
    explicit_bzero(password.data(), password.size());
    // Read again once the login command has answered.
    if (check == LOGIN_WAITING) return SOCKS_HANDLED;
    bool valid = check == LOGIN_VALID;
    explicit_bzero(c->in.data + c->in.start, static_cast<size_t>(length));
    c->in.start += length;
    if (!valid) {
        queueOutput(c, reinterpret_cast<const char*>(kLoginRefused), sizeof kLoginRefused);
        return refused(c, s);
    }
    queueOutput(c, reinterpret_cast<const char*>(kLoginPassed), sizeof kLoginPassed);
    c->socksStage = kSocksRequest;
    return SOCKS_HANDLED;
}

// Stage 0: the greeting, a SOCKS4 request or a relayed request behind its prefix.
int handleFirstMessage(Connection* c) {
    const unsigned char* p = unreadBytes(c);
    int32_t n = unreadCount(c);
    unsigned char first = p[0];
    int32_t prefix = 0;
    if (c->tls && first != kPeerRelayPrefix) {
        // The peer port serves members only: no prefix is no key.
        logError(c->server, "Bad key number: %s, no key\n", ipText(c->remoteAddr).c_str());
        return SOCKS_CLOSE;
    }
    if (first == kPeerRelayPrefix) {
        if (n < kRelayPrefixLength) return SOCKS_MORE;
        prefix = kRelayPrefixLength + p[5];
        SocksRequest request;
        if (n < prefix || !readSocksRequest(p + prefix, n - prefix, &request)) return SOCKS_MORE;
        uint32_t key = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | uint32_t{p[4]};
        PeerNet& net = c->server->peerNet;
        if (!(net.anonProxy && isOwnKey(net, key))) {
            logError(c->server, "Bad key number: %s, %08x\n", ipText(c->remoteAddr).c_str(), key);
            return SOCKS_CLOSE;
        }
        c->peerFlags |= PF_FROM_PEER;
    } else if (first == kSocks5Version) {
        if (n < 2 || n < 2 + p[1]) return SOCKS_MORE;
    } else if (first == kSocks4Version) {
        if (n < kSocks4Fixed) return SOCKS_MORE;
    } else {
        return SOCKS_CLOSE;
    }

    Connection* s = c->partner ? c->partner : newConnection(*c->server, c);
    s->flags |= CF_SOCKS | (c->flags & CF_SOCKS4);
    s->peerFlags |= c->peerFlags & PF_FROM_PEER;
    c->socksStage = kSocksRequest;
    if (first == kSocks5Version) {
        // A client that can log in is asked to whenever a rule may want it;
        // one that cannot goes on without a login, and such a rule refuses it.
        bool login = firstLoginCommand(*c->server) && memchr(p + 2, kMethodLogin, p[1]) != nullptr;
        c->in.start += 2 + p[1];
        unsigned char choice[2] = {kMethodChoice[0], login ? kMethodLogin : kMethodChoice[1]};
        queueOutput(c, reinterpret_cast<const char*>(choice), sizeof choice);
        if (login) c->socksStage = kSocksLogin;
        return SOCKS_HANDLED;
    }
    c->in.start += prefix;
    return handleRequest(c);
}

}  // namespace

int readSocksRequest(const unsigned char* p, int32_t n, SocksRequest* request) {
    *request = SocksRequest{};
    if (n < 1) return 0;
    request->version = p[0];
    if (p[0] == kSocks4Version) {
        if (n < kSocks4Fixed) return 0;
        request->command = p[1];
        memcpy(&request->port, p + 2, 2);
        uint32_t v4 = 0;
        memcpy(&v4, p + 4, 4);
        request->addr = ipv4Address(v4);
        const void* end = memchr(p + kSocks4Fixed, '\0', static_cast<size_t>(n - kSocks4Fixed));
        request->userIdOpen = end == nullptr;
        request->length = end ? static_cast<int32_t>(static_cast<const unsigned char*>(end) - p) + 1 : n;
        // Version 4a: an address 0.0.0.x (x not 0) says that a host name
        // follows the user id; the request is complete with its zero byte.
        if (p[4] == 0 && p[5] == 0 && p[6] == 0 && p[7] != 0) {
            if (end == nullptr) return 0;
            const unsigned char* name = p + request->length;
            const void* nameEnd = memchr(name, '\0', static_cast<size_t>(n - request->length));
            if (nameEnd == nullptr) return 0;
            request->named = true;
            request->host.assign(reinterpret_cast<const char*>(name),
                                 static_cast<size_t>(static_cast<const unsigned char*>(nameEnd) - name));
            request->length = static_cast<int32_t>(static_cast<const unsigned char*>(nameEnd) - p) + 1;
            request->addr = IpAddress{};
        }
    } else {
        if (n < 4) return 0;
        request->command = p[1];
        int32_t at;
        if (p[3] == kSocksNameType) {
            if (n < 5) return 0;
            int32_t k = p[4];
            if (n < 5 + k + 2) return 0;
            request->named = true;
            request->host.assign(reinterpret_cast<const char*>(p + 5), static_cast<size_t>(k));
            at = 5 + k;
        } else if (p[3] == kSocksIpv6Type) {
            if (n < 22) return 0;
            memcpy(request->addr.bytes, p + 4, 16);
            at = 20;
        } else {
            // Any other type is read as IPv4, as it always was.
            if (n < 10) return 0;
            uint32_t v4 = 0;
            memcpy(&v4, p + 4, 4);
            request->addr = ipv4Address(v4);
            at = 8;
        }
        memcpy(&request->port, p + at, 2);
        request->length = at + 2;
    }
    if (!request->named) request->host = ipHostText(request->addr);
    return 1;
}

int handleSocksInput(Connection* c) {
    if (bufferIsEmpty(&c->in)) return SOCKS_MORE;
    if (c->socksStage == kSocksFirstMessage) return handleFirstMessage(c);
    if (c->socksStage == kSocksRequest) return handleRequest(c);
    if (c->socksStage == kSocksLogin) return handleLogin(c);
    dropInput(c);
    return SOCKS_HANDLED;
}

void queueSocksReply(Connection* c, const sockaddr_storage& from, bool version4) {
    IpAddress addr{};
    uint16_t portWord = 0;
    fromSockaddr(reinterpret_cast<const sockaddr*>(&from), &addr, &portWord);
    const auto* port = reinterpret_cast<const unsigned char*>(&portWord);
    if (version4) {
        // Version 4 has room for IPv4 only.
        uint32_t v4 = ipv4Of(addr);
        const auto* a = reinterpret_cast<const unsigned char*>(&v4);
        const unsigned char reply[8] = {0, 90, port[0], port[1], a[0], a[1], a[2], a[3]};
        queueOutput(c, reinterpret_cast<const char*>(reply), sizeof reply);
    } else if (isIpv4(addr) || isUnset(addr)) {
        const unsigned char* a = addr.bytes + 12;
        const unsigned char reply[10] = {5, 0, 0, kSocksIpv4Type, a[0], a[1], a[2], a[3], port[0], port[1]};
        queueOutput(c, reinterpret_cast<const char*>(reply), sizeof reply);
    } else {
        unsigned char reply[22] = {5, 0, 0, kSocksIpv6Type};
        memcpy(reply + 4, addr.bytes, 16);
        memcpy(reply + 20, port, 2);
        queueOutput(c, reinterpret_cast<const char*>(reply), sizeof reply);
    }
}

void sendSocksSuccess(Connection* c) {
    Connection* s = c->partner;
    sockaddr_storage addr{};
    if (s != nullptr && s->fd != -1) {
        socklen_t length = sizeof addr;
        // A listening bind socket has no peer yet: its own port is the news.
        bool listening = bindListening(s);
        int r = listening ? getsockname(s->fd, reinterpret_cast<sockaddr*>(&addr), &length)
                          : getpeername(s->fd, reinterpret_cast<sockaddr*>(&addr), &length);
        if (r != 0) addr = sockaddr_storage{};
    }
    queueSocksReply(c, addr, (c->flags & CF_SOCKS4) != 0);
}

int bindSocksPort(Connection* s) {
    // The address the client reached us on; the system chooses the port.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    Connection* c = s->partner;
    IpAddress reachedAt{};
    uint16_t unused = 0;
    bool reached = c != nullptr && getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                   fromSockaddr(reinterpret_cast<sockaddr*>(&local), &reachedAt, &unused);
    sockaddr_storage addr{};
    socklen_t addrLength = toSockaddr(reachedAt, 0, &addr);
    int fd = reached ? socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP) : -1;
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLength) != 0 || listen(fd, 1) != 0) {
        logError(s->server, "Cannot bind for socks: %s\n", errnoText());
        if (fd != -1) close(fd);
        return 0;
    }
    setNonBlocking(fd, 1);
    s->fd = fd;
    return 1;
}

}  // namespace marrowfen
