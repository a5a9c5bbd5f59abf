#pragma once
#include <openssl/ssl.h>

#include "tls/certificate_pair.h"

namespace marrowfen {

struct LogFiles;

// A fresh self-signed certificate and RSA key. Failures are logged; the pair
// may then be missing parts. The caller frees it.
CertificatePair* makeCertificate(LogFiles& logs);
// The one context for accepting and connecting, with a fresh certificate.
// Peers are not verified here: members prove themselves with their keys.
SSL_CTX* createTlsContext(LogFiles& logs);
// Lock table for the TLS library's locking callbacks; before any worker runs.
void setupTlsLocks();
// Removes the callbacks and reports each lock's use on standard error.
void cleanupTlsLocks();
// The locking callback the library is given.
void tlsLockingCallback(int mode, int lockNumber, const char* file, int line);

}  // namespace marrowfen
