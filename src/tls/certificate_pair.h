#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace marrowfen {

// A certificate and its private key, each owned (null when missing).
struct CertificatePair {
    X509* cert;
    EVP_PKEY* key;
};

void freeCertificatePair(CertificatePair* pair);

}  // namespace marrowfen
