#include "amqp/consumer.hpp"

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "counters/metrics.hpp"
#include "quarn_observability/log.hpp"
#include "quarn_rabbitmq/pool.hpp"
#include "quarn_sync/awaitable.hpp"
#include "quarn_sync/receive_within.hpp"

namespace quarn {

namespace {

constexpr std::string_view kLogTarget = "quarn_pellofin::amqp::consumer";
using sync::use_tuple;
constexpr std::uint64_t kMaxBackoff = 30;

enum class EventQueue { Exists, Missing, Unknown };

// Responses and events go to the default exchange under the event queue's
// name; without that queue the broker confirms them and drops them, so the
// loss would go unseen. Asked on a channel of its own: the broker closes the
// channel of a passive declare that finds nothing.
asio::awaitable<EventQueue> check_event_queue(const ConsumerOptions& options, bool& reported) {
    auto channel = co_await amqp::get_channel(options.pool_key);
    if (!channel) co_return EventQueue::Unknown;  // the consumer's own cycle reports it
    const auto exists = co_await channel->queue_exists(options.event_queue);
    if (!exists) co_return EventQueue::Unknown;
    if (!*exists) {
        const std::string why = fmt::format(
            "event queue {} does not exist on vhost {}: responses and events are "
            "being lost",
            options.event_queue, options.vhost);
        if (!std::exchange(reported, true)) QP_ERROR(kLogTarget, "{}", why);
        metrics().event_queue_problem(why);
        co_return EventQueue::Missing;
    }
    static_cast<void>(co_await channel->close());
    if (std::exchange(reported, false)) {
        QP_INFO(kLogTarget, "event queue {} on vhost {} exists again", options.event_queue,
                options.vhost);
    }
    metrics().event_queue_problem({});
    co_return EventQueue::Exists;
}

struct Consuming {
    amqp::Channel channel;
    sync::Receiver<amqp::Delivery> deliveries;
};

// Whether the event queue is on the node `channel` is connected to, asked
// on a channel of its own on that connection.
asio::awaitable<std::expected<void, std::string>> event_queue_on(const amqp::Channel& channel,
                                                                 const ConsumerOptions& options) {
    auto check = co_await channel.connection()->open_channel();
    if (!check) co_return std::unexpected(check.error().to_string());
    const auto exists = co_await check->queue_exists(options.event_queue);
    if (!exists) co_return std::unexpected(exists.error().to_string());
    if (!*exists) {
        co_return std::unexpected(fmt::format("event queue {} does not exist on vhost {}",
                                              options.event_queue, options.vhost));
    }
    static_cast<void>(co_await check->close());
    co_return std::expected<void, std::string>{};
}

// The steps of consuming on a channel the pool gave: with several nodes the
// event queue's check first, since a node without it is no node to stay on.
asio::awaitable<std::expected<Consuming, std::string>> consume_on(amqp::Channel channel,
                                                                  const ConsumerOptions& options) {
    if (options.nodes > 1) {
        if (auto checked = co_await event_queue_on(channel, options); !checked) {
            co_return std::unexpected(checked.error());
        }
    }
    auto deliveries = co_await consume(channel, options.queue, options.prefetch.has_value());
    if (!deliveries) co_return std::unexpected(deliveries.error().to_string());
    co_return Consuming{std::move(channel), std::move(*deliveries)};
}

// One pass: consuming on the first node that lets it. With one node, its
// error as it is; with several, each node's: those that refused a step,
// then the pool's own when no node opened, or else every node's last.
asio::awaitable<std::expected<Consuming, std::string>> start_consuming(
    const ConsumerOptions& options) {
    std::optional<amqp::ChannelQos> qos;
    if (options.prefetch) qos = amqp::ChannelQos{0, *options.prefetch, false};
    std::string refusals;
    for (std::size_t step = 0; step < options.nodes; ++step) {
        std::shared_ptr<amqp::ChannelHandler> no_handler;
        auto channel = co_await amqp::get_channel(options.pool_key, qos, std::move(no_handler));
        if (!channel) {
            std::string failed = channel.error().to_string();
            if (!refusals.empty()) failed = refusals + "; " + failed;
            co_return std::unexpected(std::move(failed));
        }
        const auto connection = channel->connection();
        auto consuming = co_await consume_on(std::move(*channel), options);
        if (consuming) co_return consuming;
        if (options.nodes == 1) co_return std::unexpected(std::move(consuming.error()));
        amqp::node_refused(options.pool_key, connection->node(), consuming.error());
        if (!refusals.empty()) refusals += "; ";
        refusals += fmt::format("{}: {}", connection->node(), consuming.error());
        // Left open, the pool would hand out the same node again.
        static_cast<void>(co_await connection->close());
    }
    co_return std::unexpected(amqp::node_errors(options.pool_key));
}

void warn_if_redelivered(const amqp::Delivery& delivery, const ConsumerOptions& options) {
    if (delivery.delivery_count < options.warn_deliveries) return;
    QP_WARN(kLogTarget,
            "request delivered {} times from {} (x-delivery-count {}); a delivery-limit with a "
            "dead-letter exchange on the queue ends one that keeps coming back",
            delivery.delivery_count + 1, options.queue, delivery.delivery_count);
}

// One consume cycle: ends normally when the stream of deliveries ends.
asio::awaitable<std::expected<void, std::string>> consume_cycle(const RequestHandler& handle,
                                                                const ConsumerOptions& options,
                                                                std::uint64_t& backoff) {
    auto started = co_await start_consuming(options);
    if (!started) co_return std::unexpected(std::move(started.error()));
    amqp::Channel& channel = started->channel;
    sync::Receiver<amqp::Delivery>& deliveries = started->deliveries;
    QP_INFO(kLogTarget, "consuming {} on vhost {}", options.queue, options.vhost);
    metrics().consuming();
    metrics().consuming_from(channel.connection()->node());
    backoff = 1;
    // Reported once per connection; while missing, looked for again.
    bool reported = false;
    auto event_queue = co_await check_event_queue(options, reported);
    while (true) {
        std::optional<std::tuple<boost::system::error_code, amqp::Delivery>> received;
        if (event_queue == EventQueue::Missing) {
            received = co_await sync::receive_within(deliveries, options.event_queue_recheck);
            if (!received) {
                event_queue = co_await check_event_queue(options, reported);
                continue;
            }
        } else {
            received = co_await deliveries.async_receive(use_tuple);
        }
        auto& [ec, delivery] = *received;
        if (ec) break;
        warn_if_redelivered(delivery, options);
        Receipt receipt;
        if (options.prefetch) receipt = Receipt(channel, delivery.delivery_tag);
        handle(Request{std::move(delivery.body), std::move(receipt)});
    }
    // A consumer the broker cancelled leaves its channel open: close it, or
    // every cancel would hold a channel of the connection for good. Fails at
    // once, with nothing sent, when the channel or connection is gone.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) {
        static_cast<void>(co_await channel.close());
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<sync::Receiver<amqp::Delivery>, amqp::AmqpError>> consume(
    amqp::Channel& channel, const std::string& queue, bool manual_ack) {
    auto [sender, receiver] = sync::make_channel<amqp::Delivery>();
    // The connection's callbacks hold the sending end until the stream ends;
    // with nobody reading, deliveries are dropped.
    auto forward = std::make_shared<std::optional<sync::Sender<amqp::Delivery>>>(std::move(sender));
    amqp::DeliveryCallback on_delivery = [forward](amqp::Delivery delivery) {
        if (*forward) static_cast<void>((*forward)->send(std::move(delivery)));
    };
    amqp::StreamEndCallback on_end = [forward] {
        forward->reset();
    };
    const std::string no_tag;
    auto consumed = co_await channel.consume(queue, no_tag, !manual_ack, std::move(on_delivery),
                                             std::move(on_end));
    if (!consumed) co_return std::unexpected(consumed.error());
    co_return std::move(receiver);
}

std::chrono::milliseconds backoff_wait(std::chrono::milliseconds unit, std::uint64_t backoff,
                                       double jitter, double draw) {
    const double exact = static_cast<double>((unit * backoff).count());
    const double factor = 1.0 + jitter * (2.0 * draw - 1.0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(exact * factor));
}

asio::awaitable<void> run_dispatch_consumer(RequestHandler handle, ConsumerOptions options) {
    std::uint64_t backoff = 1;
    std::mt19937_64 draws(std::random_device{}());
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    while (true) {
        auto cycle = co_await consume_cycle(handle, options, backoff);
        // Aborted at shutdown: the stream ended because of that, not a fault.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        if (cycle) {
            QP_WARN(kLogTarget, "dispatch consumer stream closed; reconnecting");
            metrics().not_consuming("dispatch consumer stream closed; reconnecting");
        } else {
            QP_WARN(kLogTarget, "dispatch consumer error: {}; reconnecting", cycle.error());
            metrics().not_consuming(
                fmt::format("dispatch consumer error: {}; reconnecting", cycle.error()));
        }
        metrics().consumer_reconnects.add();
        const double draw = options.backoff_jitter > 0 ? uniform(draws) : 0.5;
        asio::steady_timer wait(
            co_await asio::this_coro::executor,
            backoff_wait(options.backoff_unit, backoff, options.backoff_jitter, draw));
        co_await wait.async_wait(asio::use_awaitable);
        backoff = std::min(backoff * 2, kMaxBackoff);
    }
}

}  // namespace quarn
