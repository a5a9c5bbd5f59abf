/*
 * Builds the process's TLS context around a fresh self-signed certificate, and keeps the mutex
 * table for the library's locking callback. createTlsContext asks makeCertificate for a pair,
 * hands both parts to the context and then frees the pair. Certificate failures are logged on the
 * way and do not stop the context from being returned. The lock functions share one process-wide
 * table: setupTlsLocks fills it before registering the callback, and cleanupTlsLocks takes the
 * callback away before destroying it.
 */
#include "tls/tls_context.h"

#include <pthread.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/error_log.h"
#include "base/must_alloc.h"

namespace marrowfen {

namespace {

// RSA 2048 and SHA-256: the library's default security level refuses the
// 1024-bit keys and MD5 signatures of older members.
constexpr int kKeyBits = 2048;
// Ten years of 365 days: 315,360,000 seconds, which fits even a 32-bit long.
constexpr long kValiditySeconds = 3650L * 86400L;
constexpr char kServerName[] = "www.marrowfen.example";
constexpr char kLockName[] = "library";

// The lock table the library's locking callback works on. Process-wide
// because the library's callbacks carry no context.
pthread_mutex_t* tlsLocks = nullptr;
long* tlsLockCounts = nullptr;
// Zero while no table is in place, which makes the callback ignore every lock number.
int tlsLockTotal = 0;

// Text of the library's first queued error.
const char* firstTlsError(char* buffer, size_t size) {
    // ERR_get_error also removes the error from the queue, so a later call reports the next one.
    ERR_error_string_n(ERR_get_error(), buffer, size);
    return buffer;
}

// From OpenSSL 1.1 on, CRYPTO_set_id_callback is a macro that drops its argument; the attribute
// prevents an unused-function warning there.
[[maybe_unused]] unsigned long tlsThreadId() { return static_cast<unsigned long>(pthread_self()); }

bool addNameEntry(X509_NAME* name, const char* field, const char* value) {
    // The first -1 has the library measure the text, the second appends the entry, and 0 starts a
    // new name component.
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1, -1,
                                      0) == 1;
}

bool addExtension(X509* cert, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
    if (ext == nullptr) {
        return false;
    }
    // X509_add_ext stores a copy, so ext is freed whether or not adding worked.
    int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return added == 1;
}

EVP_PKEY* makeRsaKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, kKeyBits) == 1) {
        // The result needs no test here: a failed generation leaves key null, which the caller
        // checks.
        EVP_PKEY_keygen(ctx, &key);  // the public exponent defaults to 65537
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// Fills pair; false at the first step that fails.
bool buildCertificate(CertificatePair* pair) {
    // Each certificate built here has the same issuer name, so a random serial helps tell them
    // apart.
    int32_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
        return false;
    }
    // Stored in pair at once, so that freeCertificatePair releases the key even if a later step
    // fails.
    pair->key = makeRsaKey();
    if (pair->key == nullptr) {
        return false;
    }
    pair->cert = X509_new();
    X509* cert = pair->cert;
    if (cert == nullptr || X509_set_version(cert, 3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds) == nullptr ||
        X509_set_pubkey(cert, pair->key) != 1) {
        return false;
    }
    // This pointer belongs to the certificate and must not be freed. The entries go in before the
    // name is copied as issuer, which makes subject and issuer equal.
    X509_NAME* name = X509_get_subject_name(cert);
    if (!addNameEntry(name, "C", "UK") || !addNameEntry(name, "CN", "OpenSSL Group") ||
        X509_set_issuer_name(cert, name) != 1) {
        return false;
    }
    if (!addExtension(cert, NID_netscape_cert_type, "server") ||
        !addExtension(cert, NID_netscape_comment, "example comment extension") ||
        !addExtension(cert, NID_netscape_ssl_server_name, kServerName)) {
        return false;
    }
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's length, 256 bytes for a 2048-bit key, or 0 on failure.
    return X509_sign(cert, pair->key, EVP_sha256()) > 0;
}

}  // namespace

void freeCertificatePair(CertificatePair* pair) {
    if (pair == nullptr) {
        return;
    }
    // Both library calls accept null, so a partly built pair can be freed too.
    X509_free(pair->cert);
    EVP_PKEY_free(pair->key);
    free(pair);
}

CertificatePair* makeCertificate(LogFiles& logs) {
    auto* pair = static_cast<CertificatePair*>(mustAlloc(sizeof(CertificatePair)));
    // Cleared first, because buildCertificate may return before it sets either part.
    pair->cert = nullptr;
    pair->key = nullptr;
    if (!buildCertificate(pair)) {
        char text[256];
        logError(&logs, "Cannot make certificate: %s\n", firstTlsError(text, sizeof text));
    }
    return pair;
}

// Null means that the context itself could not be made. A non-null result does not prove that the
// certificate was installed; the log tells.
SSL_CTX* createTlsContext(LogFiles& logs) {
    char text[256];
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (context == nullptr) {
        logError(&logs, "Cannot setup cert: %s\n", firstTlsError(text, sizeof text));
        return nullptr;
    }
    // The non-blocking relay may complete a write partly and retry it from
    // another buffer address.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    CertificatePair* pair = makeCertificate(logs);
    if (SSL_CTX_use_certificate(context, pair->cert) != 1 || SSL_CTX_use_PrivateKey(context, pair->key) != 1) {
        logError(&logs, "Cannot setup cert: %s\n", firstTlsError(text, sizeof text));
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        logError(&logs, "Cannot verify cert: %s\n", firstTlsError(text, sizeof text));
    }
    // The context holds its own references to the certificate and key, so the pair can go.
    freeCertificatePair(pair);
    return context;
}

void tlsLockingCallback(int mode, int lockNumber, const char*, int) {
    if (lockNumber < 0 || lockNumber >= tlsLockTotal) {
        return;
    }
    if (mode & CRYPTO_LOCK) {
        pthread_mutex_lock(&tlsLocks[lockNumber]);
        // Counted while the mutex is held, so the counter needs no protection of its own.
        tlsLockCounts[lockNumber]++;
    } else {
        pthread_mutex_unlock(&tlsLocks[lockNumber]);
    }
}

void setupTlsLocks() {
    // A second call keeps the existing table, whose mutexes may be in use.
    if (tlsLocks != nullptr) {
        return;
    }
    // The library of today locks itself and reports a single lock; the table
    // keeps only what it still offers.
    int n = CRYPTO_num_locks();
    tlsLocks = static_cast<pthread_mutex_t*>(OPENSSL_malloc(n * sizeof(pthread_mutex_t)));
    tlsLockCounts = static_cast<long*>(OPENSSL_malloc(n * sizeof(long)));
    if (tlsLocks == nullptr || tlsLockCounts == nullptr) {
        fprintf(stderr, "Out of memory\n");
        exit(1);
    }
    for (int i = 0; i < n; i++) {
        tlsLockCounts[i] = 0;
        pthread_mutex_init(&tlsLocks[i], nullptr);
    }
    // Published only after every mutex is initialised. With one lock reported, n is 1 and the
    // callback accepts lock number 0 alone.
    tlsLockTotal = n;
    CRYPTO_set_id_callback(tlsThreadId);
    CRYPTO_set_locking_callback(tlsLockingCallback);
}

void cleanupTlsLocks() {
    if (tlsLocks == nullptr) {
        return;
    }
    // The callback and the total go first, so that new calls find no lock to take. No thread may
    // still hold one, since destroying a locked mutex is undefined.
    CRYPTO_set_locking_callback(nullptr);
    int n = tlsLockTotal;
    tlsLockTotal = 0;
    for (int i = 0; i < n; i++) {
        pthread_mutex_destroy(&tlsLocks[i]);
        fprintf(stderr, "%8ld:%s\n", tlsLockCounts[i], kLockName);
    }
    OPENSSL_free(tlsLocks);
    OPENSSL_free(tlsLockCounts);
    // Null again, so that setupTlsLocks can build a new table.
    tlsLocks = nullptr;
    tlsLockCounts = nullptr;
}

}  // namespace marrowfen
