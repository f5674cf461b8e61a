/*
 * Helpers for checking transferred data: a hash to compare contents by, and filler bytes that come
 * out the same for the same seed.
 */
#pragma once

#include <openssl/evp.h>

#include <random>
#include <string>
#include <string_view>

namespace quarn::test {

/// Lower-case hexadecimal SHA-256 of `data`.
inline std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: 0x3c gives "3", then "c".
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0xF];
    }
    return out;
}

/// `size` bytes that do not compress or repeat.
inline std::string random_bytes(std::size_t size, unsigned seed = 1) {
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    // Keeps the low byte of each 64-bit draw.
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

}  // namespace quarn::test
