#include "net/http_fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/x509_vfy.h>
#include <cstdio>
#include <cstring>

#include "admin/error_log.h"
#include "base/number_parse.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

constexpr int kPieceSize = 8196;  // one formatted piece of the request
constexpr int kReadSize = 4096;

// The host as a dotted address, else its first IPv4 address by name.
bool findHostAddress(const char* host, in_addr* addr) {
    // Numeric hosts are settled here without a lookup, so getaddrinfo, which may block, sees only
    // names.
    if (inet_aton(host, addr) != 0) {
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    *addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// TLS towards the home base: unlike peers, its certificate must verify
// against the platform's trust store and name the host. The store is set on
// the connection only, so the shared context stays as the peers need it.
bool startTls(HttpFetch* fetch) {
    SSL_CTX* context = fetch->server->tlsContext;
    if (context == nullptr) {
        return false;
    }
    fetch->tls.reset(SSL_new(context));
    if (fetch->tls == nullptr) {
        return false;
    }
    BIO* bio = BIO_new_socket(fetch->fd, BIO_NOCLOSE);
    if (bio == nullptr) {
        return false;
    }
    SSL_set_connect_state(fetch->tls.get());
    SSL_set_bio(fetch->tls.get(), bio, bio);

    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        return false;
    }
    X509_STORE_set_default_paths(store);
    int stored = SSL_set1_verify_cert_store(fetch->tls.get(), store);
    X509_STORE_free(store);
    if (stored != 1) {
        return false;
    }
    const char* host = fetch->url.host.c_str();
    in_addr literal{};
    X509_VERIFY_PARAM* param = SSL_get0_param(fetch->tls.get());
    int named = inet_aton(host, &literal) != 0 ? X509_VERIFY_PARAM_set1_ip_asc(param, host)
                                               : X509_VERIFY_PARAM_set1_host(param, host, 0);
    if (named != 1) {
        return false;
    }
    if (inet_aton(host, &literal) == 0) {
        SSL_set_tlsext_host_name(fetch->tls.get(), host);
    }
    SSL_set_verify(fetch->tls.get(), SSL_VERIFY_PEER, nullptr);
    return SSL_connect(fetch->tls.get()) == 1 && SSL_get_verify_result(fetch->tls.get()) == X509_V_OK;
}

void queueRequest(HttpFetch* fetch) {
    char piece[kPieceSize];
    const UrlParts& url = fetch->url;
    // A URL without a path still needs a request target.
    const char* path = url.path.empty() ? "/" : url.path.c_str();
    int n = snprintf(piece, sizeof piece, "GET %s%s%s HTTP/1.0\r\nHost: %s", path, url.query.empty() ? "" : "?",
                     url.query.c_str(), url.host.c_str());
    // snprintf answers the length the full text would have had. A count of 9000 is therefore held
    // to 8195, the characters piece really contains without its terminator.
    bufferAppend(&fetch->request, piece, n < kPieceSize ? n : kPieceSize - 1);
    n = snprintf(piece, sizeof piece, ":%i", url.port);
    bufferAppend(&fetch->request, piece, n);
    static const char tail[] = "\r\nConnection: close\r\n\r\n";
    bufferAppend(&fetch->request, tail, sizeof tail - 1);
}

// Offset of the first body byte: behind two newlines in a row, carriage
// returns between them not counting; the end of the data without them.
int32_t findBodyStart(const ByteBuffer& b) {
    // In "a\r\n\r\nb" the newline at 2 sets the flag, the return at 3 leaves it set, and the
    // newline at 4 gives 5, the offset of b.
    bool newline = false;
    for (int32_t i = b.start; i < b.end; i++) {
        char ch = b.data[i];
        if (ch == '\n') {
            if (newline) {
                return i + 1;
            }
            newline = true;
        } else if (ch != '\r') {
            newline = false;
        }
    }
    return b.end;
}

}  // namespace

int startHttpGet(HttpFetch* fetch, ServerState& server, const char* url) {
    fetch->fd = -1;
    fetch->url = UrlParts{};
    fetch->response = ByteBuffer{};
    fetch->request = ByteBuffer{};
    fetch->server = &server;
    fetch->tls.reset();

    if (parseUrl(&fetch->url, url) == 0) {
        logError(&server, "bad url: %s\n", url);
        return 0;
    }
    defaultPort(&fetch->url);
    const char* scheme = fetch->url.scheme.c_str();
    const char* host = fetch->url.host.c_str();

    in_addr addr{};
    if (!findHostAddress(host, &addr)) {
        logError(&server, "problem getting dns name for home base:%s\n", host);
        return 0;
    }
    fetch->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr = addr;
    target.sin_port = htons(static_cast<uint16_t>(fetch->url.port));
    if (fetch->fd == -1 || connect(fetch->fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        logError(&server, "problem connecting to url, %s,  %s\n", scheme, host);
        return 0;
    }
    if (strcmp(scheme, "https") == 0 && !startTls(fetch)) {
        logError(&server, "problem connecting to url, %s,  %s\n", scheme, host);
        return 0;
    }
    queueRequest(fetch);
    return 1;
}

int sendHttpRequest(HttpFetch* fetch) {
    ByteBuffer& b = fetch->request;
    int32_t unread = b.end - b.start;
    if (b.data == nullptr || unread <= 0) {
        return 0;
    }
    int sent;
    if (fetch->tls != nullptr) {
        sent = SSL_write(fetch->tls.get(), b.data + b.start, unread);
        if (sent <= 0) {
            return -1;
        }
    } else {
        sent = static_cast<int>(send(fetch->fd, b.data + b.start, unread, MSG_NOSIGNAL));
        if (sent < 0) {
            return -1;
        }
    }
    b.start += sent;
    return sent;
}

int receiveHttpResponse(HttpFetch* fetch) {
    ByteBuffer& b = fetch->response;
    bufferReserve(&b, kReadSize);
    int room = b.capacity - b.end - 1;  // keep the terminator's place
    int got;
    if (fetch->tls != nullptr) {
        got = SSL_read(fetch->tls.get(), b.data + b.end, room);
        if (got <= 0) {
            return SSL_get_error(fetch->tls.get(), got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
    } else {
        got = static_cast<int>(recv(fetch->fd, b.data + b.end, room, 0));
        if (got <= 0) {
            return got < 0 ? -1 : 0;
        }
    }
    b.end += got;
    b.data[b.end] = '\0';
    return got;
}

int completeHttpGet(HttpFetch* fetch) {
    while (sendHttpRequest(fetch) > 0) {}
    // "Connection: close" was requested, so the end of the stream marks the end of the response
    // and no length header is consulted.
    while (receiveHttpResponse(fetch) > 0) {}

    ByteBuffer& b = fetch->response;
    // With no data at all, p and end meet on an empty string, so the scans below stop at once.
    const char* p = b.data != nullptr ? b.data + b.start : "";
    const char* end = b.data != nullptr ? b.data + b.end : p;
    // Skips the protocol word: in "HTTP/1.1 200 OK" this stops at offset 8, and the blank loop
    // then reaches the code at 9.
    while (p < end && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
        p++;
    }
    while (p < end && (*p == ' ' || *p == '\t')) {
        p++;
    }
    const char* statusText = p;
    NumberRead status = readDecimal(p, 999, end);
    if (numberFits(status) && status.value == 200) {
        b.start = findBodyStart(b);
        return 1;
    }
    // The logged text runs from the status code to the line's end, bounded by end, such as "404
    // Not Found".
    const char* lineEnd = statusText;
    while (lineEnd < end && *lineEnd != '\n') {
        lineEnd++;
    }
    logError(fetch->server, "bad return from url:%.*s\n", static_cast<int>(lineEnd - statusText), statusText);
    return 0;
}

void closeHttpConnection(HttpFetch* fetch) {
    if (fetch->tls != nullptr) {
        SSL_shutdown(fetch->tls.get());
        fetch->tls.reset();
    }
    if (fetch->fd != -1) {
        close(fetch->fd);
        fetch->fd = -1;
    }
}

void closeHttpFetch(HttpFetch* fetch) {
    closeHttpConnection(fetch);
    freeUrlParts(&fetch->url);
    bufferFree(&fetch->response);
    bufferFree(&fetch->request);
}

}  // namespace marrowfen
