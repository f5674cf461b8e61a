#pragma once
// The service's way in: a consumer on the queue "dispatch" that hands every
// message body to the request layer, and starts over with a back-off
// whenever it breaks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "amqp/receipt.hpp"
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
    /// Manual acknowledgement, with at most this many deliveries
    /// unacknowledged on the consumer; none: the broker acknowledges each
    /// delivery as it sends it.
    std::optional<std::uint16_t> prefetch{};
    /// A delivery that came more than this many times is logged at WARN.
    std::uint64_t warn_deliveries = 3;
    /// The nodes the pool may connect to: with more than one, a node that
    /// refuses a step of consuming (the event queue's check, basic.consume)
    /// is left for the next in the same pass, and only a whole pass that
    /// failed waits out a back-off.
    std::size_t nodes = 1;
};

/// The wait before reconnecting after `backoff` units: within `jitter`
/// of it either way, by `draw` (uniform in [0, 1)).
std::chrono::milliseconds backoff_wait(std::chrono::milliseconds unit, std::uint64_t backoff,
                                       double jitter, double draw);

/// Called once per delivered message; starts the task that handles it and
/// returns at once. It must not run that task on the consumer's own strand,
/// or requests would be handled one at a time.
using RequestHandler = std::function<void(Request request)>;

/// basic.consume on `channel` (broker-chosen tag; acknowledged by the
/// broker unless `manual_ack`) and the stream of its deliveries, which
/// reports closed when the channel or the connection ends.
asio::awaitable<std::expected<sync::Receiver<amqp::Delivery>, amqp::AmqpError>> consume(
    amqp::Channel& channel, const std::string& queue, bool manual_ack = false);

/// Runs until aborted. Must run on a strand.
asio::awaitable<void> run_dispatch_consumer(RequestHandler handle, ConsumerOptions options);

}  // namespace quarn
