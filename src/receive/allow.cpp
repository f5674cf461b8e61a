#include "receive/allow.hpp"

#include <fmt/format.h>

#include <charconv>

namespace quarn::receive {

namespace {

namespace ip = boost::asio::ip;

// Every address as IPv6, IPv4 in its mapped form, so one comparison serves both.
std::array<std::uint8_t, 16> as_v6(const ip::address& address) {
    if (address.is_v4()) return ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes();
    return address.to_v6().to_bytes();
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

std::expected<void, std::string> AllowList::add(std::string_view list) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = trimmed(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item.empty()) continue;

        const auto slash = item.find('/');
        boost::system::error_code ec;
        auto address = ip::make_address(std::string(item.substr(0, slash)), ec);
        if (ec) return std::unexpected(fmt::format("--allow {}: not an address", item));
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
        }
        const unsigned bits = address.is_v4() ? 32 : 128;
        unsigned prefix = bits;
        if (slash != std::string_view::npos) {
            const std::string_view digits = item.substr(slash + 1);
            const auto [end, perr] =
                std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
            if (perr != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
                prefix > bits) {
                return std::unexpected(
                    fmt::format("--allow {}: the prefix must be 0 to {}", item, bits));
            }
        }
        networks_.push_back({as_v6(address), prefix + (128 - bits)});
    }
    return {};
}

bool AllowList::allows(const ip::address& peer) const noexcept {
    if (networks_.empty()) return true;
    const auto bytes = as_v6(peer.is_v6() && peer.to_v6().is_v4_mapped()
                                 ? ip::address(ip::make_address_v4(ip::v4_mapped, peer.to_v6()))
                                 : peer);
    for (const auto& network : networks_) {
        unsigned left = network.prefix;
        bool match = true;
        for (std::size_t i = 0; i < bytes.size() && left > 0 && match; ++i) {
            const unsigned take = std::min(left, 8u);
            const auto mask = static_cast<std::uint8_t>(0xFF00u >> take);
            match = (bytes[i] & mask) == (network.bytes[i] & mask);
            left -= take;
        }
        if (match) return true;
    }
    return false;
}

}  // namespace quarn::receive
