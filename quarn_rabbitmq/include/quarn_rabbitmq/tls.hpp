#pragma once
// TLS to the broker: the client context (which CAs, which protocols) and the
// check of the broker's name, in one place for the connection and for the
// start-up check of the settings.

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <expected>
#include <memory>
#include <string>

#include "quarn_rabbitmq/connection.hpp"

namespace quarn::amqp {

/// A client context that verifies the peer against `tls.ca_file` (or the
/// system's store) and speaks TLS 1.2 or later; the error names the file and
/// why it cannot serve (unreadable, or no certificate in it).
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context(
    const TlsSettings& tls);

/// Has the handshake of `ssl` check that the peer's certificate names
/// `host`: an IP address against the certificate's addresses, a name
/// against its names, with a wildcard only as a whole left-most label
/// ("*.example.org", never "b*.example.org"). Also sets the server name
/// indication for a host name.
bool expect_peer_name(SSL* ssl, const std::string& host);

}  // namespace quarn::amqp
