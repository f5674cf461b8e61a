#pragma once
// Pools of broker connections, registered process-wide under a key.
// Connections are pooled, channels are not: every get_channel takes a
// connection, opens a channel on it and gives the connection straight back,
// so one connection normally carries every channel of the process.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_rabbitmq/channel.hpp"
#include "quarn_rabbitmq/connection.hpp"
#include "quarn_rabbitmq/endpoints.hpp"
#include "quarn_rabbitmq/error.hpp"

namespace quarn::amqp {

/// The number of processors online, at least 1.
std::size_t default_pool_size() noexcept;

struct PoolSettings {
    std::string user;
    std::string password;
    std::string host;
    std::string vhost;
    std::uint16_t port = 5672;
    std::uint16_t heartbeat = 30;
    std::optional<std::size_t> max_size;  // default_pool_size() when absent
    ClientLimits limits;
    std::optional<TlsSettings> tls;  // plain TCP when absent
    /// The nodes to connect to, tried in turn; empty: `host` and `port`.
    std::vector<Endpoint> endpoints{};
};

struct ChannelQos {
    std::uint32_t prefetch_size = 0;
    std::uint16_t prefetch_count = 0;
    bool global = false;
};

/// Makes and checks a pool's connections.
class ConnectionManager {
  public:
    explicit ConnectionManager(PoolSettings settings);

    /// One pass over the nodes, from the one whose turn it is, back to
    /// back: the first connection that opens. With one node its error as
    /// it is; with several, each node's, in the order tried.
    asio::awaitable<std::expected<std::shared_ptr<Connection>, AmqpError>> create() const;

    /// Passes an open connection; "Connection is closed" otherwise.
    static std::expected<void, std::string> recycle(const Connection& connection);

    const PoolSettings& settings() const noexcept { return settings_; }
    EndpointRing& ring() const noexcept { return *ring_; }

  private:
    PoolSettings settings_;
    std::shared_ptr<EndpointRing> ring_;
};

/// At most max_size connections, handed out idle-first in first-in,
/// first-out order; callers wait without limit when all are out.
class ConnectionPool {
  public:
    explicit ConnectionPool(PoolSettings settings);
    ~ConnectionPool();

    /// A connection that passed recycling, or the failure text.
    asio::awaitable<std::expected<std::shared_ptr<Connection>, std::string>> get();

    /// Gives a connection back to the idle list.
    void put_back(std::shared_ptr<Connection> connection);

    std::size_t max_size() const noexcept { return max_size_; }
    const ConnectionManager& manager() const noexcept { return manager_; }

    struct State;

  private:
    ConnectionManager manager_;
    std::size_t max_size_;
    std::shared_ptr<State> state_;
};

/// Registers a pool under `key`; no connection is opened.
std::expected<void, std::string> add_pool(const std::string& key, PoolSettings settings);

/// A node of the pool `key` that opened a connection refused a later step
/// of the caller's (consuming, a queue's check): its last error until it
/// opens again.
void node_refused(const std::string& key, std::string_view node, std::string error);

/// "node: error" for each node of the pool `key` whose last attempt failed,
/// joined by "; "; empty for an unknown pool or when none failed.
std::string node_errors(const std::string& key);

/// An open channel on a connection of the pool `key`.
asio::awaitable<std::expected<Channel, AmqpError>> get_channel(
    const std::string& key, std::optional<ChannelQos> qos = std::nullopt,
    std::shared_ptr<ChannelHandler> handler = {});

}  // namespace quarn::amqp
