#include "amqp/publisher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "counters/metrics.hpp"
#include "quarn_observability/log.hpp"
#include "quarn_rabbitmq/pool.hpp"
#include "quarn_sync/awaitable.hpp"
#include "quarn_sync/receive_within.hpp"

namespace quarn {

namespace {

constexpr std::string_view kLogTarget = "quarn_pellofin::amqp::publisher";
using sync::use_tuple;

using Attempt = std::expected<void, std::string>;

amqp_basic_properties_t properties_with(const std::string& correlation_id) {
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CORRELATION_ID_FLAG;
    properties.correlation_id = amqp::bytes_of(correlation_id);
    return properties;
}

asio::awaitable<Attempt> plain_attempt(const std::string& body, const std::string& correlation_id,
                                       const PublisherOptions& options) {
    const std::optional<amqp::ChannelQos> no_qos;
    std::shared_ptr<amqp::ChannelHandler> no_handler;
    auto channel = co_await amqp::get_channel(options.pool_key, no_qos, std::move(no_handler));
    if (!channel) co_return std::unexpected(channel.error().to_string());
    const auto properties = properties_with(correlation_id);
    auto published = co_await channel->publish("", options.routing_key, properties, body);
    // The outcome of the close does not change the publish's.
    [[maybe_unused]] const auto closed = co_await channel->close();
    if (!published) co_return std::unexpected(published.error().to_string());
    co_return Attempt{};
}

asio::awaitable<Attempt> confirmed_attempt(const std::string& body,
                                           const std::string& correlation_id,
                                           const PublisherOptions& options) {
    auto [sender, outcome] = sync::make_channel<bool>();
    // Only the channel keeps the handler: once the channel goes, so does the
    // sending end, and the wait below learns it.
    // Arguments are named locals (the GCC 12 note in quarn_sync/awaitable.hpp).
    std::shared_ptr<amqp::ChannelHandler> handler =
        std::make_shared<ConfirmHandler>(std::move(sender));
    const std::optional<amqp::ChannelQos> no_qos;
    auto channel = co_await amqp::get_channel(options.pool_key, no_qos, std::move(handler));
    if (!channel) co_return std::unexpected(channel.error().to_string());
    if (auto selected = co_await channel->confirm_select(); !selected) {
        co_return std::unexpected(selected.error().to_string());
    }
    const auto properties = properties_with(correlation_id);
    if (auto published = co_await channel->publish("", options.routing_key, properties, body);
        !published) {
        co_return std::unexpected(published.error().to_string());
    }
    const auto answer = co_await sync::receive_within(outcome, options.confirm_timeout);
    [[maybe_unused]] const auto closed = co_await channel->close();
    if (!answer) {
        co_return std::unexpected(fmt::format(
            "no confirm in {}s",
            std::chrono::duration_cast<std::chrono::seconds>(options.confirm_timeout).count()));
    }
    const auto [ec, acked] = *answer;
    if (ec) co_return std::unexpected(std::string("confirm channel dropped"));
    if (!acked) co_return std::unexpected(std::string("broker nacked the publish"));
    co_return Attempt{};
}

}  // namespace

void ConfirmHandler::answer(bool acked) {
    std::optional<sync::Sender<bool>> sender;
    {
        const std::lock_guard lock(mutex_);
        sender.swap(outcome_);
    }
    if (sender) static_cast<void>(sender->send(acked));
}

void ConfirmHandler::on_ack(std::uint64_t, bool) {
    answer(true);
}
void ConfirmHandler::on_nack(std::uint64_t, bool) {
    answer(false);
}

void ConfirmHandler::on_close(std::uint16_t channel, std::uint16_t reply_code,
                              const std::string& reply_text, std::uint16_t class_id,
                              std::uint16_t method_id) {
    QP_WARN(kLogTarget,
            "confirm channel {} closed by broker: '{}: {}', (class_id = {}, method_id = {})",
            channel, reply_code, reply_text, class_id, method_id);
}

void ConfirmHandler::on_cancel(const std::string&) {}
void ConfirmHandler::on_flow(bool) {}  // the connection answers flow-ok with the state asked

void ConfirmHandler::on_return(std::uint16_t reply_code, const std::string& reply_text,
                               const std::string& exchange, const std::string& routing_key) {
    QP_WARN(kLogTarget, "publish returned by broker: '{}: {}', (exchange = {}, routing_key = {})",
            reply_code, reply_text, exchange, routing_key);
}

asio::awaitable<void> publish_with_retry(std::string body, std::string correlation_id,
                                         std::string_view label, bool confirm,
                                         PublisherOptions options) {
    for (int attempt = 1; attempt <= MAX_PUBLISH_ATTEMPTS; ++attempt) {
        if (attempt > 1) {
            asio::steady_timer backoff(co_await asio::this_coro::executor,
                                       options.backoff_unit * (1 << (attempt - 1)));
            co_await backoff.async_wait(use_tuple);
        }
        // Two statements, not co_await in both arms of ?: (the GCC 12 note
        // in quarn_sync/awaitable.hpp).
        Attempt result;
        if (confirm) {
            result = co_await confirmed_attempt(body, correlation_id, options);
        } else {
            result = co_await plain_attempt(body, correlation_id, options);
        }
        metrics().publish_attempt(label == "response" ? PublishKind::Response : PublishKind::Event,
                                  result.has_value());
        if (result) co_return;
        QP_WARN(kLogTarget, "publish {} attempt {}/{} failed: {}", label, attempt,
                MAX_PUBLISH_ATTEMPTS, result.error());
    }
    metrics().publishes_given_up.add();
    QP_ERROR(
        kLogTarget,
        "giving up publishing {} (correlation_id={}); the dispatcher recovers via status polling",
        label, correlation_id);
}

asio::awaitable<void> publish_response(std::expected<std::string, std::string> json,
                                       std::string correlation_id, PublisherOptions options) {
    if (!json) {
        QP_ERROR(kLogTarget, "failed to serialize response: {}", json.error());
        co_return;
    }
    const bool confirm = options.confirm_all;
    co_await publish_with_retry(std::move(*json), std::move(correlation_id), "response", confirm,
                                std::move(options));
}

asio::awaitable<void> run_publisher(PublishReceiver events, PublisherOptions options) {
    while (true) {
        auto [ec, event] = co_await events.async_receive(use_tuple);
        if (ec) co_return;  // every sender gone and the queue drained
        std::string json = event.to_json();
        if (event.is_progress()) {
            // One attempt and no back-off: a newer one follows, and a broker
            // that fails must not hold the events behind it.
            QP_DEBUG(kLogTarget, "publishing event: {}", json);
            const Attempt sent = co_await plain_attempt(json, event.rpc_id, options);
            metrics().publish_attempt(PublishKind::Event, sent.has_value());
            if (!sent) QP_DEBUG(kLogTarget, "progress event dropped: {}", sent.error());
            continue;
        }
        QP_INFO(kLogTarget, "publishing event: {}", json);
        const bool confirm = event.needs_confirm() || options.confirm_all;
        co_await publish_with_retry(std::move(json), event.rpc_id, "event", confirm, options);
    }
}

}  // namespace quarn
