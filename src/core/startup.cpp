#include "core/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "access/access_rule.h"
#include "access/user_auth.h"
#include "admin/access_log.h"
#include "admin/error_log.h"
#include "anon/peer_net.h"
#include "base/helpers.h"
#include "base/must_alloc.h"
#include "base/number_parse.h"
#include "base/string_table.h"
#include "cache/cache_cleaner.h"
#include "cache/memory_cache.h"
#include "http/exchange.h"
#include "records/connection.h"
#include "records/server_state.h"

namespace marrowfen {

static_assert(std::is_trivially_copyable_v<ServerState>, "ServerState is filled with zero bytes");

ServerState* createServerState(bool withErrorLog) {
    auto* server = static_cast<ServerState*>(mustAlloc(sizeof(ServerState)));
    memset(server, 0, sizeof *server);
    int32_t now = nowSeconds();
    server->port = 8080;
    server->timeOutSeconds = 60;
    server->dataTimeOutSeconds = 300;
    server->idleTimeOutSeconds = 120;
    server->maxCacheMegs = 500;
    server->memoryCacheMegs = 64;
    server->memoryCacheMaxKB = 256;
    server->maxLoginCommands = kDefaultLoginCommands;
    server->workers = 1;
    server->maxLogFileSize = 5000000;
    server->maxLogRotate = 5;
    server->stats().statsTotal.startTime = now;
    server->listenFd = -1;
    server->peerListenFd = -1;
    server->localhostAddr = ipv4Address(htonl(INADDR_LOOPBACK));
    if (!getcwd(server->programDir, kPathSize - 1)) server->programDir[0] = 0;
    initPeerNet(server->peerNet, *server);
    server->cleaner.server = server;

    // From here on every relative name lies in the cache directory.
    if (chdir("cache") != 0) {
        // Ignored: later file operations report their own failures.
    }
    if (withErrorLog) openErrorLog(*server);
    return server;
}

void releaseServerState(ServerState* server) {
    while (server->connections) destroyConnection(server->connections);
    for (int fd : {server->listenFd, server->peerListenFd})
        if (fd != -1) close(fd);
    endLoginCommands(*server);
    freeRules(*server);
    tableClear(&server->authCache);
    tableClear(&server->arpTable);
    tableClear(&server->dnsCache);
    tableClear(&server->capLogged);
    for (char* text : {server->pidFile, server->ourUrl, server->userAuthCmd, server->listenAddress}) free(text);
    for (int32_t i = 0; i < server->retiredTextCount; i++) free(server->retiredTexts[i]);
    free(server->retiredTexts);
    freePeerNet(server->peerNet);
    resetCleaner(&server->cleaner);
    freeMemoryCache(*server);
    if (server->tlsContext) SSL_CTX_free(server->tlsContext);
    closeAccessLog(*server);
    closeErrorLog(*server);
    free(server);
}

int requestShutdown(ServerState& server) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        logError(&server, "problem connecting to shutdown:%s, port:%i\n", errnoText(), server.port);
        if (fd >= 0) close(fd);
        return 0;
    }
    static const char request[] = "GET http://marrowfen/shutdown HTTP/1.0\n\n";
    send(fd, request, sizeof request - 1, 0);

    char reply[1024];
    ssize_t n = recv(fd, reply, sizeof reply - 1, 0);
    if (n <= 0) {
        logError(&server, "problem reading from shutdown command:%s\n", errnoText());
        close(fd);
        return 0;
    }
    reply[n] = 0;

    const char* p = reply;
    while (*p && !strchr(" \t\r\n", *p)) p++;
    while (*p && strchr(" \t\r\n", *p)) p++;
    NumberRead status = readDecimal(p, 999);
    int confirmed = n >= 12 && numberFits(status) && status.value == 200;
    if (!confirmed) {
        reply[strcspn(reply, "\r\n")] = 0;  // the status line is enough
        logError(&server, "bad return from shutdown:%s\n", reply);
    }
    close(fd);
    return confirmed;
}

}  // namespace marrowfen
