/*
 * Checks the certificate the daemon makes for itself, the TLS context built around it, and the
 * table of counted locks. The certificate tests each generate their own pair and read it back
 * through OpenSSL. The context test runs a real handshake with one context in both roles, one of
 * them on a second thread. The lock test reads the report that cleanup writes to stderr.
 */
#include "tls/tls_context.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/x509v3.h>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "records/server_state.h"

namespace marrowfen {

namespace {

// Lets a unique_ptr release the pair through the module's own function, also when an ASSERT leaves
// a test early.
struct PairFree {
    void operator()(CertificatePair* p) const { freeCertificatePair(p); }
};
using PairPtr = std::unique_ptr<CertificatePair, PairFree>;

class TlsCertificateTest : public testing::Test {
protected:
    ServerState server{};

    PairPtr make() {
        PairPtr pair(makeCertificate(server));
        EXPECT_NE(pair->cert, nullptr);
        EXPECT_NE(pair->key, nullptr);
        return pair;
    }
};

// Answers an empty string when the name has no such entry, because OpenSSL then leaves the buffer
// as it was initialised. Longer text is cut to fit the 256 bytes.
std::string nameEntry(X509_NAME* name, int nid) {
    char text[256] = "";
    X509_NAME_get_text_by_NID(name, nid, text, sizeof text);
    return text;
}

// The data pointer leads into the BIO's own memory and has no terminating zero, so the text is
// copied by length before the BIO is freed.
std::string extensionText(X509_EXTENSION* ext) {
    BIO* bio = BIO_new(BIO_s_mem());
    X509V3_EXT_print(bio, ext, 0, 0);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, n);
    BIO_free(bio);
    return text;
}

// Seconds from now to t (positive in the future).
long secondsFromNow(const ASN1_TIME* t) {
    int days = 0;
    int secs = 0;
    // A null start time means now. Days and seconds carry the same sign, so a time one hour ago
    // gives 0 days and -3600 seconds, and the sum stays correct.
    ASN1_TIME_diff(&days, &secs, nullptr, t);
    return days * 86400L + secs;
}

TEST_F(TlsCertificateTest, NamesAndSelfSigns) {
    PairPtr pair = make();
    X509* cert = pair->cert;
    // Subject and issuer must hold the same two entries, as in a self-signed certificate.
    for (X509_NAME* name : {X509_get_subject_name(cert), X509_get_issuer_name(cert)}) {
        ASSERT_EQ(X509_NAME_entry_count(name), 2);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, 0))), NID_countryName);
        EXPECT_EQ(nameEntry(name, NID_countryName), "UK");
        EXPECT_EQ(nameEntry(name, NID_commonName), "OpenSSL Group");
    }
    EXPECT_EQ(X509_verify(cert, pair->key), 1) << "signed by its own key";
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    EXPECT_EQ(EVP_PKEY_get_base_id(pair->key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pair->key), 2048);
    EXPECT_EQ(X509_get_version(cert), 3);
}

TEST_F(TlsCertificateTest, CarriesTheThreeNetscapeExtensionsInOrder) {
    PairPtr pair = make();
    X509* cert = pair->cert;
    // Fatal, because the loop below fetches extensions 0 to 2 without checking for null.
    ASSERT_EQ(X509_get_ext_count(cert), 3);
    struct {
        int nid;
        const char* text;
    } expected[] = {
        {NID_netscape_cert_type, "SSL Server"},
        {NID_netscape_comment, "example comment extension"},
        {NID_netscape_ssl_server_name, "www.marrowfen.example"},
    };
    for (int i = 0; i < 3; i++) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), expected[i].nid) << i;
        EXPECT_EQ(extensionText(ext), expected[i].text) << i;
    }
}

TEST_F(TlsCertificateTest, ValidFromNowForTenYears) {
    PairPtr pair = make();
    long start = secondsFromNow(X509_get0_notBefore(pair->cert));
    long end = secondsFromNow(X509_get0_notAfter(pair->cert));
    EXPECT_LE(start, 0);
    EXPECT_GT(start, -60);
    // Ten years are counted as 3650 days of 86400 seconds, which is 315360000; leap days are not
    // added.
    EXPECT_EQ(end - start, 3650L * 86400L);
}

TEST_F(TlsCertificateTest, EachStartMakesAFreshKeyAndSerial) {
    PairPtr a = make();
    PairPtr b = make();
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a->cert), X509_get0_serialNumber(b->cert)), 0);
    // Only 1 means equal keys; other answers, negative ones included, count as different.
    EXPECT_NE(EVP_PKEY_eq(a->key, b->key), 1);
}

// Both roles of one context against each other over a socket pair.
TEST(TlsContext, AcceptsAndConnectsWithItsOwnCertificate) {
    ServerState server{};
    // Capture ends before the first ASSERT, so a failed set-up cannot leave stderr redirected.
    testing::internal::CaptureStderr();
    SSL_CTX* context = createTlsContext(server);
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(logged, "") << "no set-up problem is reported";
    long mode = SSL_CTX_get_mode(context);
    // Partial writes let SSL_write return after sending part of the data, and the moving-buffer
    // mode lets a retry pass the same bytes from another address.
    EXPECT_TRUE(mode & SSL_MODE_ENABLE_PARTIAL_WRITE);
    EXPECT_TRUE(mode & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    EXPECT_EQ(SSL_CTX_get_verify_mode(context), SSL_VERIFY_NONE) << "peers accept any certificate";

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SSL* acceptor = SSL_new(context);
    SSL* connector = SSL_new(context);
    SSL_set_fd(acceptor, fds[0]);
    SSL_set_fd(connector, fds[1]);
    int accepted = 0;
    // The sockets block and each side of a handshake waits for the other, so accepting and
    // connecting on one thread would hang.
    std::thread side([&] {
        accepted = SSL_accept(acceptor);
        char byte = 0;
        if (accepted == 1 && SSL_read(acceptor, &byte, 1) == 1) {
            SSL_write(acceptor, &byte, 1);
        }
    });
    int connected = SSL_connect(connector);
    char echo = 0;
    if (connected == 1 && SSL_write(connector, "x", 1) == 1) {
        SSL_read(connector, &echo, 1);
    }
    // The thread writes accepted, so it may be read only after the join.
    side.join();
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(echo, 'x');
    // This call takes a reference of its own, which X509_free gives back.
    X509* seen = SSL_get1_peer_certificate(connector);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(nameEntry(X509_get_subject_name(seen), NID_commonName), "OpenSSL Group");
    X509_free(seen);
    SSL_free(acceptor);
    SSL_free(connector);
    // SSL_set_fd does not hand over the descriptors, so SSL_free leaves them open.
    close(fds[0]);
    close(fds[1]);
    SSL_CTX_free(context);
}

TEST(TlsLocks, ReportsEachLockWithItsCount) {
    setupTlsLocks();
    for (int i = 0; i < 3; i++) {
        // Three lock and unlock pairs must report 3, not 6: only taking the lock is counted.
        tlsLockingCallback(CRYPTO_LOCK, 0, __FILE__, __LINE__);
        tlsLockingCallback(CRYPTO_UNLOCK, 0, __FILE__, __LINE__);
    }
    tlsLockingCallback(CRYPTO_LOCK, 5000, __FILE__, __LINE__);  // no such lock: ignored
    testing::internal::CaptureStderr();
    cleanupTlsLocks();
    std::string report = testing::internal::GetCapturedStderr();
    // The count is right-aligned in eight columns, and the single line shows that the table holds
    // one lock.
    EXPECT_EQ(report, "       3:library\n");

    // A fresh table starts from zero.
    setupTlsLocks();
    testing::internal::CaptureStderr();
    cleanupTlsLocks();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "       0:library\n");
}

}  // namespace

}  // namespace marrowfen
