/*
 * Wraps OpenSSL's digest context so that a null `ctx_` marks failure: a failed setup or copy
 * leaves it null, and from then on update does nothing and finish_hex returns an empty string.
 */
#include "transfer/sha256.hpp"

#include <openssl/evp.h>

#include <array>

namespace quarn {

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const noexcept {
    EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256::Sha256(const Sha256& other) {
    // A source that failed or was moved from gives an equally empty copy.
    if (!other.ctx_) return;
    ctx_.reset(EVP_MD_CTX_new());
    if (ctx_ && EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) ctx_.reset();
}

Sha256& Sha256::operator=(const Sha256& other) {
    // The copy is built first and then moved in, so a failed copy leaves this object empty, not
    // with its old state.
    if (this != &other) *this = Sha256(other);
    return *this;
}

void Sha256::update(const char* data, std::size_t size) noexcept {
    if (ctx_) EVP_DigestUpdate(ctx_.get(), data, size);
}

std::string Sha256::finish_hex() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1) return {};
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x3A becomes "3a".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace quarn
