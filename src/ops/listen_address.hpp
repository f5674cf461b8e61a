#pragma once
// Where the metrics listener binds (METRICS_LISTEN).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

/// An IP address and a port: "127.0.0.1:9464", "[::1]:9464".
struct ListenAddress {
    std::string address;
    std::uint16_t port = 0;
    friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

/// nullopt when `text` is not an IPv4 address or a bracketed IPv6 address,
/// a colon and a port in plain decimal digits.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace quarn
