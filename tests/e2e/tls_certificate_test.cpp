// The certificate a member presents on its peer port: made afresh at every
// start, never stored.
#include <gtest/gtest.h>

#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <memory>
#include <string>

#include "e2e/support/harness.h"

namespace e2e {
namespace {

// Starts the proxy twice, completes a TLS handshake with its peer port each time, and compares the
// two certificates. The certificate and key are copied out as DER bytes, which outlive the OpenSSL
// objects and the proxy. If no handshake succeeds, the struct stays empty, so the test checks for
// that before it parses anything.
struct Presented {
    std::string der;     // the whole certificate
    std::string keyDer;  // its public key
    std::string subject;
};

// Starts a member with the peer network on and takes the certificate its
// peer port presents; the member is stopped again.
Presented certificateOfAStart() {
    Presented seen;
    int peerPort = freePort();
    ProxyServer proxy("<?php $c = array('anonProxy' => '1', 'anonPort' => '" + std::to_string(peerPort) + "'); ?>");
    proxy.expectLog("Cannot open home base file: ");
    EXPECT_TRUE(proxy.start()) << proxy.serverStderr();
    // No verify mode is set, so OpenSSL's client default lets the handshake finish whoever signed
    // the certificate.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    bool connected = waitFor([&] {
        int fd = connectTo(peerPort);
        if (fd < 0) {
            return false;
        }
        SSL* tls = SSL_new(ctx);
        SSL_set_fd(tls, fd);
        bool ok = SSL_connect(tls) == 1;
        // The get1 call takes a reference that X509_free gives back; the key and name below are
        // borrowed from cert and must be read before that.
        if (X509* cert = ok ? SSL_get1_peer_certificate(tls) : nullptr) {
            unsigned char* der = nullptr;
            int n = i2d_X509(cert, &der);
            seen.der.assign(reinterpret_cast<char*>(der), n);
            OPENSSL_free(der);
            // With a non-null pointer i2d_PUBKEY would write into the buffer just freed instead of
            // allocating one.
            der = nullptr;
            n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
            seen.keyDer.assign(reinterpret_cast<char*>(der), n);
            OPENSSL_free(der);
            char line[256];
            X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line);
            seen.subject = line;
            X509_free(cert);
        }
        // SSL_free leaves a descriptor given by SSL_set_fd open, so each attempt closes its own.
        SSL_free(tls);
        close(fd);
        return ok;
    });
    SSL_CTX_free(ctx);
    EXPECT_TRUE(connected) << proxy.errorLog();
    for (const char* problem : {"Cannot make certificate", "Cannot setup cert", "Cannot verify cert"}) {
        EXPECT_EQ(proxy.errorLog().find(problem), std::string::npos) << proxy.errorLog();
    }
    return seen;
}

TEST(TlsCertificate, EveryStartPresentsAFreshOne) {
    Presented first = certificateOfAStart();
    Presented second = certificateOfAStart();
    ASSERT_FALSE(first.der.empty());
    ASSERT_FALSE(second.der.empty());
    EXPECT_EQ(first.subject, "/C=UK/CN=OpenSSL Group");
    EXPECT_EQ(second.subject, first.subject);
    EXPECT_NE(first.keyDer, second.keyDer);

    auto serialOf = [](const std::string& der) {
        // d2i_X509 advances the pointer it is given, hence the separate p.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
        char* hex = BN_bn2hex(serial);
        std::string text = hex;
        OPENSSL_free(hex);
        BN_free(serial);
        X509_free(cert);
        return text;
    };
    EXPECT_NE(serialOf(first.der), serialOf(second.der));
}

}  // namespace
}  // namespace e2e
