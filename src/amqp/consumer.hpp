#pragma once
// The service's way in: a consumer on the queue "dispatch" that hands every
// message body to the request layer, and starts over with a back-off
// whenever it breaks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "quarn_rabbitmq/channel.hpp"
#include "quarn_rabbitmq/error.hpp"
#include "quarn_sync/channel.hpp"

namespace quarn {

namespace asio = boost::asio;

struct ConsumerOptions {
    std::string pool_key = "pellofin_vhost";
    std::string vhost = "pellofin_vhost";  // the pool's, for the log
    std::string queue = "dispatch";
    /// Where responses and events go: checked at every connection, and then
    /// again at this interval while it is missing.
    std::string event_queue = "event";
    std::chrono::milliseconds event_queue_recheck{10000};
    /// Back-off waits are 1, 2, 4, ... 30 units.
    std::chrono::milliseconds backoff_unit{1000};
    /// Each wait drawn within this fraction of itself either way (0.2 for a
    /// list of nodes, so a fleet cut off at once does not come back at
    /// once); none: the waits exactly.
    double backoff_jitter = 0;
};

/// The wait before reconnecting after `backoff` units: within `jitter`
/// of it either way, by `draw` (uniform in [0, 1)).
std::chrono::milliseconds backoff_wait(std::chrono::milliseconds unit, std::uint64_t backoff,
                                       double jitter, double draw);

/// Called once per delivered message; starts the task that handles the body
/// and returns at once. It must not run that task on the consumer's own
/// strand, or requests would be handled one at a time.
using RequestHandler = std::function<void(std::string body)>;

/// basic.consume on `channel` (automatic acknowledgement, broker-chosen
/// tag) and the stream of its deliveries, which reports closed when the
/// channel or the connection ends.
asio::awaitable<std::expected<sync::Receiver<amqp::Delivery>, amqp::AmqpError>> consume(
    amqp::Channel& channel, const std::string& queue);

/// Runs until aborted. Must run on a strand.
asio::awaitable<void> run_dispatch_consumer(RequestHandler handle, ConsumerOptions options);

}  // namespace quarn
