#pragma once
#include <openssl/ssl.h>

#include <memory>

namespace marrowfen {

// The TLS layer of a connection. It owns the SSL, which owns the BIO it was
// given (SSL_set_bio), so the one free happens when the record drops the
// layer (reset) or goes. It reads as the SSL* it holds, for the library's
// calls, and keeps the two conditions of its I/O the loop must know of.
class TlsLink {
public:
    TlsLink() = default;
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;
    ~TlsLink() { reset(); }

    // Frees the layer held, if any, and takes tls over.
    void reset(SSL* tls = nullptr) {
        if (ssl_ != nullptr) SSL_free(ssl_);
        ssl_ = tls;
        clearConditions();
    }
    SSL* get() const { return ssl_; }
    operator SSL*() const { return ssl_; }  // NOLINT(google-explicit-constructor)

    // The layer may hold decrypted input poll cannot see: the loop reads the
    // record again without waiting.
    bool readPending() const { return readPending_; }
    void setReadPending(bool pending) { readPending_ = pending; }
    // A write waits for the layer (a handshake or renegotiation read): the
    // partner stops reading meanwhile.
    bool writeBlocked() const { return writeBlocked_; }
    void setWriteBlocked(bool blocked) { writeBlocked_ = blocked; }
    void clearConditions() {
        readPending_ = false;
        writeBlocked_ = false;
    }

private:
    SSL* ssl_ = nullptr;
    bool readPending_ = false;
    bool writeBlocked_ = false;
};

// A BIO not yet handed to an SSL (SSL_set_bio takes it over: release).
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using UniqueBio = std::unique_ptr<BIO, BioFree>;

}  // namespace marrowfen
