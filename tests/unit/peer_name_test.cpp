// The broker's name as the TLS handshake checks it: OpenSSL's verifier run
// on certificates made here, with the parameters the connection sets.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <memory>

#include "ports.hpp"
#include "quarn_rabbitmq/tls.hpp"
#include "temp_dir.hpp"

namespace quarn::amqp {
namespace {

// Makes a throwaway CA and, for each case, a leaf certificate with one subjectAltName, then asks
// OpenSSL's verifier whether it fits the host that `expect_peer_name` set on an SSL object. No
// connection is opened: the SSL's verify parameters are copied into a store context that trusts
// the CA loaded by `make_tls_context`. One deleter serves the three OpenSSL types held in
// unique_ptrs.
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(X509* x) const { X509_free(x); }
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

TEST(PeerName, WildcardsOnlyAsAWholeLeftMostLabel) {
    const test::TempDir dir;
    const std::string d = dir.path().string();
    test::run_quietly(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 1 -subj /CN=ca -keyout " +
        d + "/ca.key -out " + d + "/ca.pem");
    const struct {
        const char* names;  // the certificate's subjectAltName
        const char* host;
        bool accepted;
    } cases[] = {
        {"DNS:broker.quarn.test", "broker.quarn.test", true},
        {"DNS:*.quarn.test", "broker.quarn.test", true},
        {"DNS:b*.quarn.test", "broker.quarn.test", false},
        {"DNS:*r.quarn.test", "broker.quarn.test", false},
        {"DNS:other.quarn.test", "broker.quarn.test", false},
        {"IP:127.0.0.1", "127.0.0.1", true},
        {"DNS:127.0.0.1", "127.0.0.1", false},
        {"IP:127.0.0.2", "127.0.0.1", false},
    };
    const auto context = make_tls_context({d + "/ca.pem"});
    ASSERT_TRUE(context) << context.error();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.names) + " for " + c.host);
        const std::string leaf = d + "/leaf" + std::to_string(++n);
        // The name is added at signing through this extension file. The subject stays `leaf`,
        // which matches no host in the table.
        test::write_file(leaf + ".ext", std::string("subjectAltName=") + c.names + "\n");
        test::run_quietly(
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-subj /CN=leaf -keyout " +
            leaf + ".key -out " + leaf + ".csr");
        test::run_quietly("openssl x509 -req -days 1 -in " + leaf + ".csr -CA " + d +
                          "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -extfile " + leaf +
                          ".ext -out " + leaf + ".pem");
        std::FILE* file = std::fopen((leaf + ".pem").c_str(), "r");
        ASSERT_NE(file, nullptr);
        std::unique_ptr<X509, SslFree> cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
        std::fclose(file);
        ASSERT_TRUE(cert);

        std::unique_ptr<SSL, SslFree> ssl(SSL_new((*context)->native_handle()));
        ASSERT_TRUE(expect_peer_name(ssl.get(), c.host));
        std::unique_ptr<X509_STORE_CTX, SslFree> check(X509_STORE_CTX_new());
        ASSERT_EQ(
            X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store((*context)->native_handle()),
                                cert.get(), nullptr),
            1);
        // Carries the expected name over to the verifier. Without it only the chain would be
        // checked, and the rows with a wrong name would pass. It must follow X509_STORE_CTX_init,
        // which sets the context's parameters afresh.
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check.get()), SSL_get0_param(ssl.get()));
        const bool verified = X509_verify_cert(check.get()) == 1;
        EXPECT_EQ(verified, c.accepted)
            << X509_verify_cert_error_string(X509_STORE_CTX_get_error(check.get()));
    }
}

}  // namespace
}  // namespace quarn::amqp
