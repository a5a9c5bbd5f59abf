#pragma once
// A one-shot HTTP origin on 127.0.0.2 for the blocking client's tests, plain
// or TLS, and a tiny certificate authority to give it certificates.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

namespace marrowfen {

namespace standin {

inline EVP_PKEY* makeKey() { return EVP_EC_gen("P-256"); }

// A certificate for key, named cn with the subjectAltName san (none when
// null), signed by issuerKey under issuerCert's name (itself when null).
inline X509* makeCert(EVP_PKEY* key, const char* cn, const char* san, bool isCa, X509* issuerCert,
                      EVP_PKEY* issuerKey) {
    static long serial = 1;
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuerCert ? X509_get_subject_name(issuerCert) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuerCert ? issuerCert : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
    if (isCa) {
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    if (san != nullptr) {
        add(NID_subject_alt_name, san);
    }
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

inline bool writePem(X509* cert, const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    bool ok = PEM_write_X509(f, cert) == 1;
    fclose(f);
    return ok;
}

// Accepts one connection, reads the request head, answers reply and closes.
class OneShotServer {
public:
    // context: TLS when not null (the server keeps no ownership).
    explicit OneShotServer(std::string reply, SSL_CTX* context = nullptr) : reply_(std::move(reply)) {
        // A client that hangs up early must fail the test, not kill it.
        signal(SIGPIPE, SIG_IGN);
        listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = inet_addr("127.0.0.2");
        addr.sin_port = 0;
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 1) != 0) {
            return;
        }
        socklen_t len = sizeof addr;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, context] { serve(context); });
    }
    ~OneShotServer() {
        if (thread_.joinable()) {
            thread_.join();
        }
        close(listenFd_);
    }
    uint16_t port() const { return port_; }
    // The request as received; complete once the client has finished.
    const std::string& request() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return request_;
    }

private:
    void serve(SSL_CTX* context) {
        int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        SSL* tls = nullptr;
        if (context != nullptr) {
            tls = SSL_new(context);
            SSL_set_fd(tls, fd);
            if (SSL_accept(tls) != 1) {
                SSL_free(tls);
                close(fd);
                return;
            }
        }
        char chunk[512];
        while (request_.find("\r\n\r\n") == std::string::npos) {
            int n = tls ? SSL_read(tls, chunk, sizeof chunk) : static_cast<int>(recv(fd, chunk, sizeof chunk, 0));
            if (n <= 0) {
                break;
            }
            request_.append(chunk, n);
        }
        for (size_t sent = 0; sent < reply_.size();) {
            const char* p = reply_.data() + sent;
            int left = static_cast<int>(reply_.size() - sent);
            int n = tls ? SSL_write(tls, p, left) : static_cast<int>(send(fd, p, left, MSG_NOSIGNAL));
            if (n <= 0) {
                break;
            }
            sent += n;
        }
        if (tls != nullptr) {
            SSL_shutdown(tls);
            SSL_free(tls);
        }
        close(fd);
    }

    std::string reply_;
    std::string request_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace standin

}  // namespace marrowfen
