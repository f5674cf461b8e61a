/*
 * Keeps named pools of broker connections and opens channels on them. get_channel() looks the pool
 * up by key, borrows a connection, opens the channel and hands the connection back at once, so
 * channels in use share connections. A pool opens connections on demand through its
 * ConnectionManager, which walks the endpoint ring until a node accepts. Callers beyond the pool's
 * limit wait in line and are woken when a connection comes back or a slot is freed. The registry,
 * each pool's state and the ring have separate locks, and none is held across a co_await.
 */
#include "quarn_rabbitmq/pool.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "quarn_observability/log.hpp"
#include "quarn_sync/awaitable.hpp"

namespace quarn::amqp {

namespace {

constexpr std::string_view kLogTarget = "quarn_rabbitmq";

using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

std::size_t default_pool_size() noexcept {
    // hardware_concurrency() may return 0 when the count is not known.
    return std::max(1u, std::thread::hardware_concurrency());
}

ConnectionManager::ConnectionManager(PoolSettings settings) : settings_(std::move(settings)) {
    std::vector<Endpoint> endpoints = settings_.endpoints;
    // The single host and port stand in for a missing list, so the ring has at least one node;
    // create() relies on this.
    if (endpoints.empty()) endpoints.push_back(Endpoint{settings_.host, settings_.port});
    // Shuffled once per process: a fleet's services spread over the nodes.
    ring_ = std::make_shared<EndpointRing>(std::move(endpoints), std::random_device{}());
}

// Tries each node once, in the ring's order, and stops at the first that opens. When all fail, the
// error has the kind of the last failure and the texts of all of them, as in "a:5672: refused;
// b:5672: timed out".
asio::awaitable<std::expected<std::shared_ptr<Connection>, AmqpError>> ConnectionManager::create()
    const {
    const std::vector<Endpoint> pass = ring_->pass();
    std::optional<AmqpError> failed;
    for (const Endpoint& endpoint : pass) {
        // A named local, not a braced temporary inside co_await (the GCC 12
        // note in quarn_sync/awaitable.hpp).
        ConnectionSettings connection{endpoint.host,    endpoint.port,      settings_.vhost,
                                      settings_.user,   settings_.password, settings_.heartbeat,
                                      settings_.limits, settings_.tls};
        auto opened = co_await Connection::open(std::move(connection));
        if (opened) {
            ring_->opened(endpoint);
            if (pass.size() > 1) {
                QP_INFO(kLogTarget, "connected to the broker node at {}", endpoint.text());
            }
            co_return opened;
        }
        // With a single node the error goes back unchanged, without the node's name in front and
        // without being recorded in the ring.
        if (pass.size() == 1) co_return opened;
        ring_->failed(endpoint.text(), opened.error().text);
        const std::string said = fmt::format("{}: {}", endpoint.text(), opened.error().text);
        failed = AmqpError{opened.error().kind, failed ? failed->text + "; " + said : said};
    }
    // Set by now: the pass is not empty, and every round that did not return has filled it.
    co_return std::unexpected(*failed);
}

std::expected<void, std::string> ConnectionManager::recycle(const Connection& connection) {
    if (connection.is_open()) return {};
    return std::unexpected(std::string("Connection is closed"));
}

struct ConnectionPool::State {
    std::mutex mutex;
    std::deque<std::shared_ptr<Connection>> idle;  // returned earliest first
    // Also counts connections still being opened: get() raises it before it calls create().
    // put_back() leaves it alone, because a connection that moves to idle keeps its slot.
    std::size_t existing = 0;                      // idle and handed out
    std::deque<std::shared_ptr<Wakeup>> waiters;

    // Called with the lock held: one waiter may try again.
    std::shared_ptr<Wakeup> next_waiter() {
        if (waiters.empty()) return nullptr;
        auto waiter = std::move(waiters.front());
        waiters.pop_front();
        return waiter;
    }

    // A connection that will not be handed out frees its slot for a waiter.
    void release_slot() {
        std::shared_ptr<Wakeup> next;
        {
            const std::lock_guard lock(mutex);
            --existing;
            next = next_waiter();
        }
        // Sent after the lock is released, so the woken task does not run into a mutex still held
        // here.
        if (next) next->try_send(boost::system::error_code{});
    }
};

ConnectionPool::ConnectionPool(PoolSettings settings)
    : manager_(settings),
      max_size_(std::max<std::size_t>(1, settings.max_size.value_or(default_pool_size()))),
      state_(std::make_shared<State>()) {}

ConnectionPool::~ConnectionPool() = default;

// Each round takes one of three ways, chosen under the lock: reuse the connection idle longest,
// claim a slot for a new one, or join the waiters. The slow part follows once the lock is
// released. With a limit of 2 and both connections handed out, a third caller waits until
// put_back() or release_slot() wakes it.
asio::awaitable<std::expected<std::shared_ptr<Connection>, std::string>> ConnectionPool::get() {
    const auto executor = co_await asio::this_coro::executor;
    while (true) {
        std::shared_ptr<Connection> idle;
        std::shared_ptr<Wakeup> wait;
        bool create = false;
        {
            const std::lock_guard lock(state_->mutex);
            if (!state_->idle.empty()) {
                idle = std::move(state_->idle.front());
                state_->idle.pop_front();
            } else if (state_->existing < max_size_) {
                // Claimed before the connection exists, so that callers arriving while it opens
                // cannot push the pool past max_size_.
                ++state_->existing;
                create = true;
            } else {
                // Room for one message lets a wake-up sent between the unlock and async_receive
                // below stay in the channel instead of being lost.
                wait = std::make_shared<Wakeup>(executor, 1);
                state_->waiters.push_back(wait);
            }
        }
        if (idle) {
            if (ConnectionManager::recycle(*idle)) co_return idle;
            // A closed connection is dropped without a word.
            state_->release_slot();
            continue;
        }
        if (create) {
            auto made = co_await manager_.create();
            if (made) co_return *made;
            // Gives the claimed slot back, which also lets the next waiter make an attempt of its
            // own.
            state_->release_slot();
            co_return std::unexpected(fmt::format("Error occurred while creating a new object: {}",
                                                  made.error().to_string()));
        }
        // A wake-up is permission to look again, not a connection: another caller may have taken
        // it first, and then this one queues anew at the back.
        co_await wait->async_receive(sync::use_tuple);
    }
}

void ConnectionPool::put_back(std::shared_ptr<Connection> connection) {
    std::shared_ptr<Wakeup> next;
    {
        const std::lock_guard lock(state_->mutex);
        // Closed connections are accepted too; get() checks them when it takes them out.
        state_->idle.push_back(std::move(connection));
        next = state_->next_waiter();
    }
    if (next) next->try_send(boost::system::error_code{});
}

namespace {

// The process-wide registry: a pool is looked up under the read lock and
// used after it is released.
struct Registry {
    std::shared_mutex mutex;
    std::map<std::string, std::shared_ptr<ConnectionPool>> pools;
};

Registry& registry() {
    // Never deleted, so code still running while the process exits does not find a destroyed map.
    static Registry* instance = new Registry;  // lives until the process ends
    return *instance;
}

}  // namespace

std::expected<void, std::string> add_pool(const std::string& key, PoolSettings settings) {
    auto& r = registry();
    {
        // An early check that spares building a pool for a key already taken. The lock is dropped
        // before the pool is built, so two callers may both pass; emplace below then lets one win
        // and gives the other the same error. No connection is opened here, so a wrong address
        // first shows when a channel is asked for.
        const std::shared_lock lock(r.mutex);
        if (r.pools.contains(key))
            return std::unexpected(fmt::format("Pool with key '{}' already exists", key));
    }
    auto pool = std::make_shared<ConnectionPool>(std::move(settings));
    const std::unique_lock lock(r.mutex);
    if (!r.pools.emplace(key, std::move(pool)).second) {
        return std::unexpected(fmt::format("Pool with key '{}' already exists", key));
    }
    return {};
}

namespace {

std::shared_ptr<ConnectionPool> pool_of(const std::string& key) {
    auto& r = registry();
    const std::shared_lock lock(r.mutex);
    // The returned shared_ptr keeps the pool alive after the lock is gone.
    if (const auto it = r.pools.find(key); it != r.pools.end()) return it->second;
    return nullptr;
}

}  // namespace

void node_refused(const std::string& key, std::string_view node, std::string error) {
    if (auto pool = pool_of(key)) pool->manager().ring().failed(node, std::move(error));
}

// The text is empty both for an unknown key and when no node has an error recorded.
std::string node_errors(const std::string& key) {
    if (auto pool = pool_of(key)) return pool->manager().ring().errors();
    return {};
}

asio::awaitable<std::expected<Channel, AmqpError>> get_channel(
    const std::string& key, std::optional<ChannelQos> qos,
    std::shared_ptr<ChannelHandler> handler) {
    std::shared_ptr<ConnectionPool> pool = pool_of(key);
    if (!pool) {
        co_return std::unexpected(AmqpError{
            ErrorKind::ChannelClose, fmt::format("RabbitMQ pool with key '{}' not found", key)});
    }
    auto connection = co_await pool->get();
    if (!connection) {
        co_return std::unexpected(
            AmqpError{ErrorKind::ConnectionUsage,
                      fmt::format("Connection get error: {}", connection.error())});
    }
    // The connection goes back on every path from here.
    auto channel = co_await (*connection)->open_channel(std::move(handler));
    // A failed open skips this and is returned below, after the connection has gone back.
    if (channel && qos) {
        if (auto applied =
                co_await channel->qos(qos->prefetch_size, qos->prefetch_count, qos->global);
            !applied) {
            pool->put_back(std::move(*connection));
            co_return std::unexpected(applied.error());
        }
    }
    // The connection is lent just for opening and setting up, so the pool's limit bounds how many
    // of these run at once, not how many channels are open.
    pool->put_back(std::move(*connection));
    co_return channel;
}

}  // namespace quarn::amqp
