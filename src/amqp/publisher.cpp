/*
 * Takes job events from the queue and responses from their callers to the broker, as a series of
 * attempts that each go out plain or confirmed. Without a hold, run_publisher sends one event at a
 * time and moves on whether or not it went out. With a hold, events pass through an EventHold: the
 * head is tried in place, and a head that is not progress and fails its attempts stays there while
 * new arrivals line up behind it. The attempt coroutines take the body, id and options by
 * reference, so a caller must keep these in its own frame until the attempt ends.
 */
#include "amqp/publisher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "amqp/event_hold.hpp"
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

// The AMQP client sends just the properties whose flag is set, so each field needs its bit in
// _flags as well. Delivery mode 2 is AMQP's persistent mode.
amqp_basic_properties_t properties_with(const std::string& correlation_id,
                                        const PublisherOptions& options) {
    amqp_basic_properties_t properties{};
    properties._flags = AMQP_BASIC_CORRELATION_ID_FLAG;
    properties.correlation_id = amqp::bytes_of(correlation_id);
    if (options.persistent) {
        properties._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
        properties.delivery_mode = 2;
    }
    return properties;
}

// Success here means that the publish call reported no error, not that the broker took the
// message. That takes a confirm.
asio::awaitable<Attempt> plain_attempt(const std::string& body, const std::string& correlation_id,
                                       const PublisherOptions& options) {
    const std::optional<amqp::ChannelQos> no_qos;
    std::shared_ptr<amqp::ChannelHandler> no_handler;
    auto channel = co_await amqp::get_channel(options.pool_key, no_qos, std::move(no_handler));
    if (!channel) co_return std::unexpected(channel.error().to_string());
    const auto properties = properties_with(correlation_id, options);
    auto published = co_await channel->publish("", options.routing_key, properties, body);
    // The outcome of the close does not change the publish's.
    [[maybe_unused]] const auto closed = co_await channel->close();
    if (!published) co_return std::unexpected(published.error().to_string());
    co_return Attempt{};
}

// Goes over the shared lane if there is one, else over a channel opened for this one message. A
// failure does not prove that the broker missed the message: after a timeout it may still have it,
// and the next attempt then sends it twice.
asio::awaitable<Attempt> confirmed_attempt(const std::string& body,
                                           const std::string& correlation_id,
                                           const PublisherOptions& options) {
    if (options.lane) {
        // Named locals (the GCC 12 note in quarn_sync/awaitable.hpp).
        std::string routing_key = options.routing_key;
        // The lane is given its own copies, because `body` must stay whole for a further attempt.
        std::string copy = body;
        const auto properties = properties_with(correlation_id, options);
        auto published = co_await options.lane->publish(std::move(routing_key), properties,
                                                        std::move(copy), options.confirm_timeout);
        co_return published;
    }
    auto [sender, outcome] = sync::make_channel<bool>();
    // Only the channel keeps the handler: once the channel goes, so does the
    // sending end, and the wait below learns it.
    // Arguments are named locals (the GCC 12 note in quarn_sync/awaitable.hpp).
    std::shared_ptr<amqp::ChannelHandler> handler =
        std::make_shared<ConfirmHandler>(std::move(sender));
    const std::optional<amqp::ChannelQos> no_qos;
    auto channel = co_await amqp::get_channel(options.pool_key, no_qos, std::move(handler));
    if (!channel) co_return std::unexpected(channel.error().to_string());
    // Must come before the publish: the broker confirms just what is published after the channel
    // enters confirm mode.
    if (auto selected = co_await channel->confirm_select(); !selected) {
        co_return std::unexpected(selected.error().to_string());
    }
    const auto properties = properties_with(correlation_id, options);
    if (auto published = co_await channel->publish("", options.routing_key, properties, body);
        !published) {
        co_return std::unexpected(published.error().to_string());
    }
    // Three outcomes: an empty answer means the time ran out, an error code means the sender went
    // away unused, and otherwise the bool is the broker's ack or nack. So `acked` means something
    // only once `ec` has been ruled out.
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

// The sender is taken out under the lock, so one call gets it and any later ack or nack finds
// nothing and is ignored. The send itself runs after the lock is released.
void ConfirmHandler::answer(bool acked) {
    std::optional<sync::Sender<bool>> sender;
    {
        const std::lock_guard lock(mutex_);
        sender.swap(outcome_);
    }
    if (sender) static_cast<void>(sender->send(acked));
}

// The tag and the multiple flag need no look, since the channel carries a single message.
void ConfirmHandler::on_ack(std::uint64_t, bool) {
    answer(true);
}
void ConfirmHandler::on_nack(std::uint64_t, bool) {
    answer(false);
}

// Logs and leaves the outcome open. The waiting attempt learns of the loss when the handler is
// destroyed along with its sender, or at the latest when confirm_timeout runs out.
void ConfirmHandler::on_close(std::uint16_t channel, std::uint16_t reply_code,
                              const std::string& reply_text, std::uint16_t class_id,
                              std::uint16_t method_id) {
    QP_WARN(kLogTarget,
            "confirm channel {} closed by broker: '{}: {}', (class_id = {}, method_id = {})",
            channel, reply_code, reply_text, class_id, method_id);
}

void ConfirmHandler::on_cancel(const std::string&) {}
void ConfirmHandler::on_flow(bool) {}  // the connection answers flow-ok with the state asked

// A return does not settle the attempt; that is left to the ack or nack.
void ConfirmHandler::on_return(std::uint16_t reply_code, const std::string& reply_text,
                               const std::string& exchange, const std::string& routing_key) {
    QP_WARN(kLogTarget, "publish returned by broker: '{}: {}', (exchange = {}, routing_key = {})",
            reply_code, reply_text, exchange, routing_key);
}

namespace {

asio::awaitable<Attempt> one_attempt(const std::string& body, const std::string& correlation_id,
                                     bool confirm, const PublisherOptions& options) {
    // Two statements, not co_await in both arms of ?: (the GCC 12 note in
    // quarn_sync/awaitable.hpp).
    if (confirm) co_return co_await confirmed_attempt(body, correlation_id, options);
    co_return co_await plain_attempt(body, correlation_id, options);
}

// The attempts of one message with the back-off between them, each failure
// logged; whether one succeeded.
asio::awaitable<bool> attempts(const std::string& body, const std::string& correlation_id,
                               std::string_view label, bool confirm,
                               const PublisherOptions& options) {
    for (int attempt = 1; attempt <= MAX_PUBLISH_ATTEMPTS; ++attempt) {
        if (attempt > 1) {
            // With the default unit of 1000 ms, attempt 2 waits 1000 * (1 << 1) = 2 s and attempt
            // 3 waits 4 s. There is no wait after the last failure. If every confirm also times
            // out at 15 s, one message can keep its caller for 3 * 15 + 6 = 51 s or more.
            asio::steady_timer backoff(co_await asio::this_coro::executor,
                                       options.backoff_unit * (1 << (attempt - 1)));
            co_await backoff.async_wait(use_tuple);
        }
        const Attempt result = co_await one_attempt(body, correlation_id, confirm, options);
        // Each try is counted, not just the final result. Any label other than "response" counts
        // as an event.
        metrics().publish_attempt(label == "response" ? PublishKind::Response : PublishKind::Event,
                                  result.has_value());
        if (result) co_return true;
        QP_WARN(kLogTarget, "publish {} attempt {}/{} failed: {}", label, attempt,
                MAX_PUBLISH_ATTEMPTS, result.error());
    }
    co_return false;
}

// A progress event: one attempt and no back-off, since a newer one follows
// and a broker that fails must not hold the events behind it.
asio::awaitable<void> publish_progress(const JobEvent& event, const PublisherOptions& options) {
    const std::string json = event.to_json();
    QP_DEBUG(kLogTarget, "publishing event: {}", json);
    // Goes plain even with confirm_all. The caller is not told of a failure and drops the event
    // either way.
    const Attempt sent = co_await plain_attempt(json, event.rpc_id, options);
    metrics().publish_attempt(PublishKind::Event, sent.has_value());
    if (!sent) QP_DEBUG(kLogTarget, "progress event dropped: {}", sent.error());
}

bool confirms(const JobEvent& event, const PublisherOptions& options) {
    return event.needs_confirm() || options.confirm_all;
}

// Events enter the hold through here, which keeps the waiting gauge right; code that pops must set
// the gauge itself. The dropped event may be the one passed in, and it need not be a progress
// event when none is held.
void hold_event(EventHold& hold, JobEvent event) {
    if (auto dropped = hold.push(std::move(event))) {
        metrics().events_dropped.add();
        QP_ERROR(kLogTarget, "event hold full ({} events): dropped event {}", hold.size(),
                 dropped->to_json());
    }
    metrics().events_waiting.set(static_cast<std::int64_t>(hold.size()));
}

// Takes in what the job runners send for `limit`; false once every sender
// is gone (the rest of the time is waited out).
asio::awaitable<bool> take_in_for(PublishReceiver& events, EventHold& hold,
                                  std::chrono::milliseconds limit) {
    // The deadline is fixed once, so a steady stream of events cannot stretch it: with a limit of
    // 2000 ms, an event that comes after 500 ms leaves 1500 ms for the next wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) co_return true;
        auto received = co_await sync::receive_within(events, until - now);
        if (!received) co_return true;
        auto& [ec, event] = *received;
        // With the senders gone, a receive completes at once. Without this timer the caller's
        // retry loop would spin instead of pausing between attempts.
        if (ec) {
            asio::steady_timer rest(co_await asio::this_coro::executor, until);
            co_await rest.async_wait(use_tuple);
            co_return false;
        }
        hold_event(hold, std::move(event));
    }
}

// The head of the hold, tried every `hold_retry` until a node takes it (or
// it is dropped for room) while what arrives is held behind it.
asio::awaitable<bool> wait_for_the_broker(PublishReceiver& events, EventHold& hold,
                                          const PublisherOptions& options) {
    QP_WARN(kLogTarget, "holding event for {} until a broker node takes it ({} held)",
            hold.front().rpc_id, hold.size());
    const auto since = std::chrono::steady_clock::now();
    bool open = true;
    while (true) {
        // The co_await must stay on the left of &&. With `open` first, a closed queue would skip
        // the call, and with it the pause between tries. Once false, `open` stays false.
        open = co_await take_in_for(events, hold, options.hold_retry) && open;
        if (hold.empty()) co_return open;
        // Looked up anew in each round, since taking events in may have dropped the former head
        // for room. During the attempt below nothing is added or removed, so the reference holds
        // until the pop.
        const JobEvent& head = hold.front();
        if (head.is_progress()) co_return open;  // the loop's one attempt
        const std::string json = head.to_json();
        // One try per round with no back-off of its own, as hold_retry already spaces the rounds.
        // There is no limit on the rounds.
        const Attempt result =
            co_await one_attempt(json, head.rpc_id, confirms(head, options), options);
        // This path does not go through attempts(), so it has to count its try itself.
        metrics().publish_attempt(PublishKind::Event, result.has_value());
        if (result) {
            // Logged before the pop because `head` refers to the front element, which is also why
            // the count is size() - 1.
            QP_INFO(kLogTarget, "published held event for {} after {} s ({} still held)",
                    head.rpc_id,
                    std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - since)
                        .count(),
                    hold.size() - 1);
            hold.pop();
            metrics().events_waiting.set(static_cast<std::int64_t>(hold.size()));
            co_return open;
        }
        QP_DEBUG(kLogTarget, "held event for {} not taken yet: {}", head.rpc_id, result.error());
    }
}

// `options.hold` must be set, as it is dereferenced at once; run_publisher checks it first. This
// coroutine alone touches the hold, so it needs no lock.
asio::awaitable<void> run_holding_publisher(PublishReceiver events, PublisherOptions options) {
    EventHold hold(*options.hold);
    bool open = true;
    while (true) {
        // The end of the queue matters only when nothing is held. Events still held after the last
        // sender has gone are published first, however long the broker takes.
        if (hold.empty()) {
            if (!open) co_return;
            auto [ec, event] = co_await events.async_receive(use_tuple);
            if (ec) co_return;  // every sender gone and the queue drained
            hold_event(hold, std::move(event));
        }
        while (auto more = events.try_receive()) hold_event(hold, std::move(*more));
        // The reference stays valid across the awaits below because nothing is pushed until the
        // head is popped or the wait starts. Events that come during the attempts stay in the
        // receiver's queue.
        const JobEvent& head = hold.front();
        if (head.is_progress()) {
            co_await publish_progress(head, options);
            // Popped whether or not it went out.
            hold.pop();
            metrics().events_waiting.set(static_cast<std::int64_t>(hold.size()));
            continue;
        }
        const std::string json = head.to_json();
        QP_INFO(kLogTarget, "publishing event: {}", json);
        // The event leaves the hold only after a successful attempt, so a failed one keeps its
        // place at the head and the order is kept.
        if (co_await attempts(json, head.rpc_id, "event", confirms(head, options), options)) {
            hold.pop();
            metrics().events_waiting.set(static_cast<std::int64_t>(hold.size()));
            continue;
        }
        // Here too the co_await comes first, so that the wait runs even when the queue has already
        // closed.
        open = co_await wait_for_the_broker(events, hold, options) && open;
    }
}

}  // namespace

// The strings and options live in this coroutine's frame, which is what the references taken by
// attempts() rely on. `label` is just a view, so its text must outlive the call; the callers here
// pass literals.
asio::awaitable<bool> publish_with_retry(std::string body, std::string correlation_id,
                                         std::string_view label, bool confirm,
                                         PublisherOptions options) {
    if (co_await attempts(body, correlation_id, label, confirm, options)) co_return true;
    // Counts messages lost after their last attempt, while publish_attempt counts single tries.
    metrics().publishes_given_up.add();
    QP_ERROR(
        kLogTarget,
        "giving up publishing {} (correlation_id={}); the dispatcher recovers via status polling",
        label, correlation_id);
    co_return false;
}

asio::awaitable<bool> publish_response(std::expected<std::string, std::string> json,
                                       std::string correlation_id, PublisherOptions options) {
    if (!json) {
        QP_ERROR(kLogTarget, "failed to serialize response: {}", json.error());
        co_return false;
    }
    // Read before the call below moves `options` away.
    const bool confirm = options.confirm_all;
    co_return co_await publish_with_retry(std::move(*json), std::move(correlation_id), "response",
                                          confirm, std::move(options));
}

asio::awaitable<void> run_publisher(PublishReceiver events, PublisherOptions options) {
    if (options.hold) {
        co_await run_holding_publisher(std::move(events), std::move(options));
        co_return;
    }
    while (true) {
        auto [ec, event] = co_await events.async_receive(use_tuple);
        if (ec) co_return;  // every sender gone and the queue drained
        if (event.is_progress()) {
            co_await publish_progress(event, options);
            continue;
        }
        std::string json = event.to_json();
        QP_INFO(kLogTarget, "publishing event: {}", json);
        const bool confirm = confirms(event, options);
        // The result is not looked at: an event given up is gone and the loop goes on. Later
        // events wait in the queue through this one's back-offs.
        co_await publish_with_retry(std::move(json), event.rpc_id, "event", confirm, options);
    }
}

}  // namespace quarn
