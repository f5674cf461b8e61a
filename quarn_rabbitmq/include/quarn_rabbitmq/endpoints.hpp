#pragma once
// The broker nodes a pool may connect to. A fleet's processes shuffle the
// list once each, so that they spread over the nodes, and then take it in
// turn: after a connection breaks, the next attempt starts at the node after
// the one that served it, and one attempt tries every node back to back.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::amqp {

struct Endpoint {
    std::string host;  // a name or an address, IPv6 without brackets
    std::uint16_t port = 5672;

    /// "host:port", "[v6]:port" for an IPv6 address.
    std::string text() const;
    bool operator==(const Endpoint&) const = default;
};

/// A comma-separated list of `host`, `host:port`, `[v6]` or `[v6]:port`,
/// blanks around entries ignored; an entry without a port takes
/// `default_port`, and an address of several colons without brackets is
/// one IPv6 host. The entry at fault, when an entry is empty or its port is
/// not 1 to 65535.
std::expected<std::vector<Endpoint>, std::string> parse_endpoints(std::string_view list,
                                                                  std::uint16_t default_port);

/// The nodes in their turn; shared by the pool's connection attempts.
class EndpointRing {
  public:
    /// `endpoints` shuffled with `seed`, at least one.
    EndpointRing(std::vector<Endpoint> endpoints, std::uint64_t seed);

    /// Every node, from the one whose turn it is.
    std::vector<Endpoint> pass() const;
    /// `endpoint` served a connection: the next pass starts after it, and
    /// it has no error to report until one comes.
    void opened(const Endpoint& endpoint);

    /// The node named `node` (an `Endpoint::text()`) failed, at connecting
    /// or at a later step of the caller's.
    void failed(std::string_view node, std::string error);

    /// "node: error" for every node with an error since it last opened, in
    /// their turn, joined by "; "; empty when none has one.
    std::string errors() const;

    std::size_t size() const noexcept { return endpoints_.size(); }

  private:
    std::vector<Endpoint> endpoints_;
    std::vector<std::string> names_;  // each endpoint's text()
    mutable std::mutex mutex_;
    std::size_t next_ = 0;
    std::vector<std::string> errors_;  // by endpoint, empty when it has none
};

}  // namespace quarn::amqp
