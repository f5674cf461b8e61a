#include "transfer/trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace quarn {

namespace {

struct BioDeleter {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

std::string openssl_reason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "unreadable";
}

}  // namespace

std::expected<CaBundle, std::string> CaBundle::read(const std::string& path) {
    const auto failed = [&path](const std::string& why) {
        return std::unexpected("CA file " + path + ": " + why);
    };
    ERR_clear_error();
    // The system's reason (a missing file, no permission) says more than
    // OpenSSL's "system lib".
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return failed(std::generic_category().message(errno));
    const std::unique_ptr<BIO, BioDeleter> bio(BIO_new_fp(file, BIO_CLOSE));
    if (!bio) {
        std::fclose(file);
        return failed(openssl_reason());
    }
    std::vector<std::shared_ptr<X509>> certs;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        certs.emplace_back(cert, X509_free);
    }
    // The end of the file reads as "no start line"; anything else is a fault.
    const unsigned long last = ERR_peek_last_error();
    if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return failed(openssl_reason());
    ERR_clear_error();
    if (certs.empty()) return failed("no certificate or crl found");
    CaBundle bundle;
    bundle.certs_ = std::make_shared<const std::vector<std::shared_ptr<X509>>>(std::move(certs));
    return bundle;
}

void CaBundle::add_to(SSL_CTX* context) const {
    if (empty()) return;
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    // The store takes a reference of its own; a certificate the system store
    // holds already is refused as a duplicate, which is no fault.
    for (const auto& cert : *certs_) X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();
}

}  // namespace quarn
