// Preloaded into a daemon under test: each IPv4 socket it connects to a
// loopback address leaves from $E2E_SOURCE_ADDRESS, as it would from a
// machine of that address. Without it every member of a peer network on
// one host would reach the home base and the origins from 127.0.0.1.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);

bool toLoopback(const sockaddr* to, socklen_t length) {
    if (to == nullptr || length < sizeof(sockaddr_in) || to->sa_family != AF_INET) return false;
    return (ntohl(reinterpret_cast<const sockaddr_in*>(to)->sin_addr.s_addr) >> 24) == 127;
}

// A socket the program bound itself keeps its address.
bool unbound(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
           local.sin_port == 0 && local.sin_addr.s_addr == htonl(INADDR_ANY);
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* to, socklen_t length) {
    static ConnectFunction next = reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "connect"));
    const char* source = getenv("E2E_SOURCE_ADDRESS");
    if (source != nullptr && toLoopback(to, length) && unbound(fd)) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &from.sin_addr) == 1) {
            int saved = errno;
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
            errno = saved;
        }
    }
    return next(fd, to, length);
}
