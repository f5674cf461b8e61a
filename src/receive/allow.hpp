#pragma once
// The senders a receiver takes streams from: addresses and networks, IPv4
// and IPv6 alike (an IPv4 peer on an IPv6 socket counts as IPv4).

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::receive {

class AllowList {
  public:
    /// "ADDRESS" or "ADDRESS/PREFIX", several separated by commas.
    std::expected<void, std::string> add(std::string_view list);

    /// Empty: nothing was added, and every sender is taken.
    bool empty() const noexcept { return networks_.empty(); }
    bool allows(const boost::asio::ip::address& peer) const noexcept;

  private:
    struct Network {
        std::array<std::uint8_t, 16> bytes{};
        unsigned prefix = 0;  // of the 128 bits
    };
    std::vector<Network> networks_;
};

}  // namespace quarn::receive
