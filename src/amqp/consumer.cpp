#include "amqp/consumer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "metrics.hpp"
#include "names.hpp"
#include "quarn_observability/log.hpp"
#include "quarn_rabbitmq/pool.hpp"

namespace quarn {

namespace {

constexpr std::string_view kConsumerTarget = "quarn_pellofin::amqp::consumer";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kMaxBackoff = 30;

// One consume cycle: ends normally when the stream of deliveries ends.
asio::awaitable<std::expected<void, std::string>> consume_cycle(const RequestHandler& handle,
                                                                const ConsumerOptions& options,
                                                                std::uint64_t& backoff) {
    const std::optional<amqp::ChannelQos> no_qos;
    std::shared_ptr<amqp::ChannelHandler> no_handler;
    auto channel = co_await amqp::get_channel(options.pool_key, no_qos, std::move(no_handler));
    if (!channel) co_return std::unexpected(channel.error().to_string());
    auto deliveries = co_await consume(*channel, options.queue);
    if (!deliveries) co_return std::unexpected(deliveries.error().to_string());
    QP_INFO(kConsumerTarget, "consuming {} on vhost {}", options.queue, options.vhost);
    metrics().consuming();
    backoff = 1;
    while (true) {
        auto [ec, delivery] = co_await deliveries->async_receive(use_tuple);
        if (ec) co_return std::expected<void, std::string>{};
        handle(std::move(delivery.body));
    }
}

}  // namespace

asio::awaitable<std::expected<sync::Receiver<amqp::Delivery>, amqp::AmqpError>> consume(
    amqp::Channel& channel, const std::string& queue) {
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
    auto consumed =
        co_await channel.consume(queue, no_tag, true, std::move(on_delivery), std::move(on_end));
    if (!consumed) co_return std::unexpected(consumed.error());
    co_return std::move(receiver);
}

asio::awaitable<void> run_dispatch_consumer(RequestHandler handle, ConsumerOptions options) {
    std::uint64_t backoff = 1;
    while (true) {
        auto cycle = co_await consume_cycle(handle, options, backoff);
        // Aborted at shutdown: the stream ended because of that, not a fault.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        if (cycle) {
            QP_WARN(kConsumerTarget, "dispatch consumer stream closed; reconnecting");
            metrics().not_consuming("dispatch consumer stream closed; reconnecting");
        } else {
            QP_WARN(kConsumerTarget, "dispatch consumer error: {}; reconnecting", cycle.error());
            metrics().not_consuming(
                fmt::format("dispatch consumer error: {}; reconnecting", cycle.error()));
        }
        metrics().consumer_reconnects.add();
        asio::steady_timer wait(co_await asio::this_coro::executor, options.backoff_unit * backoff);
        co_await wait.async_wait(asio::use_awaitable);
        backoff = std::min(backoff * 2, kMaxBackoff);
    }
}

}  // namespace quarn
