/*
 * Reads and appends 16-bit and 32-bit integers with the high octet first, the 32-bit forms being
 * built from the 16-bit ones. The readers check no length, so the caller makes sure the octets are
 * there.
 */
#pragma once
// Network byte order, as AMQP writes every integer.

#include <cstdint>
#include <string>

namespace quarn::amqp::detail {

inline std::uint16_t get_u16(const char* p) noexcept {
    // Read as unsigned, an octet such as 0xCE stays 206 instead of turning negative before the
    // shift.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

inline std::uint32_t get_u32(const char* p) noexcept {
    return (std::uint32_t{get_u16(p)} << 16) | get_u16(p + 2);
}

inline void put_u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

inline void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
    put_u16(out, static_cast<std::uint16_t>(v));
}

}  // namespace quarn::amqp::detail
