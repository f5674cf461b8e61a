#include "quarn_rabbitmq/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace quarn::amqp {

namespace asio = boost::asio;

namespace {

// OpenSSL's reason for the last failure on this thread, and its queue emptied.
std::string openssl_reason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "not a PEM file of certificates";
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_tls_context(
    const TlsSettings& tls) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    // Whatever the platform's OpenSSL configuration allows, never below 1.2.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    ERR_clear_error();
    if (tls.ca_file.empty()) {
        if (SSL_CTX_set_default_verify_paths(native) != 1) {
            return std::unexpected("the system's CA store: " + openssl_reason());
        }
    } else {
        // The system's reason (a missing file, no permission) says more than
        // OpenSSL's "system lib".
        if (std::FILE* probe = std::fopen(tls.ca_file.c_str(), "r"); probe == nullptr) {
            return std::unexpected("CA file " + tls.ca_file + ": " +
                                   std::generic_category().message(errno));
        } else {
            std::fclose(probe);
        }
        if (SSL_CTX_load_verify_locations(native, tls.ca_file.c_str(), nullptr) != 1) {
            return std::unexpected("CA file " + tls.ca_file + ": " + openssl_reason());
        }
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    return context;
}

bool expect_peer_name(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    boost::system::error_code not_an_address;
    asio::ip::make_address(host, not_an_address);
    if (!not_an_address) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    // SSL_set_tlsext_host_name, without the macro's C cast: server name
    // indication takes host names only, never addresses.
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
    return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

}  // namespace quarn::amqp
