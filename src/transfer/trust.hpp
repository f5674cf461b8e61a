#pragma once
// A private CA's bundle for image servers, read once at start-up: every
// handshake after takes the certificates from memory, so a bundle changed or
// removed later changes nothing until a restart.

#include <expected>
#include <memory>
#include <string>
#include <vector>

using X509 = struct x509_st;
using SSL_CTX = struct ssl_ctx_st;

namespace quarn {

class CaBundle {
  public:
    /// No bundle: the system's store alone.
    CaBundle() = default;

    /// The certificates of the PEM file at `path`; "CA file {path}: {why}"
    /// when it cannot be read or holds none.
    static std::expected<CaBundle, std::string> read(const std::string& path);

    bool empty() const noexcept { return !certs_ || certs_->empty(); }

    /// Trusts the bundle's certificates in `context`, beside what it trusts.
    void add_to(SSL_CTX* context) const;

  private:
    std::shared_ptr<const std::vector<std::shared_ptr<X509>>> certs_;
};

}  // namespace quarn
