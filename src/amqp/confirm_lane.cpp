/*
 * Publishes messages over one shared confirm-mode channel and matches each broker answer to the
 * publisher waiting for it. `publish` gets the open channel from `current`, registers a one-shot
 * sender under the next delivery tag and then waits on the receiving end. The channel's handler
 * passes acks and nacks to `settle`, which finds the senders by tag and wakes their publishers.
 * Both sides share an `InFlight` record guarded by its own mutex; the lane itself refers to it
 * only weakly, so the record's lifetime follows the channel's handler.
 */
#include "amqp/confirm_lane.hpp"

#include <fmt/format.h>

#include "quarn_observability/log.hpp"
#include "quarn_rabbitmq/pool.hpp"
#include "quarn_sync/awaitable.hpp"
#include "quarn_sync/receive_within.hpp"

namespace quarn {

namespace {

constexpr std::string_view kLogTarget = "quarn_pellofin::amqp::publisher";

class LaneHandler : public amqp::ChannelHandler {
  public:
    explicit LaneHandler(std::shared_ptr<ConfirmLane::InFlight> in_flight)
        : in_flight_(std::move(in_flight)) {}

    void on_ack(std::uint64_t tag, bool multiple) override {
        in_flight_->settle(tag, multiple, true);
    }
    void on_nack(std::uint64_t tag, bool multiple) override {
        in_flight_->settle(tag, multiple, false);
    }
    // Only logs: the waiters are not answered here but when the handler lets go of the `InFlight`
    // and their senders are destroyed with it.
    void on_close(std::uint16_t channel, std::uint16_t reply_code, const std::string& reply_text,
                  std::uint16_t class_id, std::uint16_t method_id) override {
        QP_WARN(kLogTarget,
                "confirm channel {} closed by broker: '{}: {}', (class_id = {}, method_id = {})",
                channel, reply_code, reply_text, class_id, method_id);
    }
    void on_cancel(const std::string&) override {}
    void on_flow(bool) override {}
    // Only logs; the publish's outcome still comes from its ack or nack.
    void on_return(std::uint16_t reply_code, const std::string& reply_text,
                   const std::string& exchange, const std::string& routing_key) override {
        QP_WARN(kLogTarget,
                "publish returned by broker: '{}: {}', (exchange = {}, routing_key = {})",
                reply_code, reply_text, exchange, routing_key);
    }

  private:
    std::shared_ptr<ConfirmLane::InFlight> in_flight_;
};

}  // namespace

// An unknown tag is ignored. With `multiple`, every waiting tag up to and including `tag` gets the
// same answer: with 1, 2, 3 and 5 waiting, tag 3 settles the first three and leaves 5.
void ConfirmLane::InFlight::settle(std::uint64_t tag, bool multiple, bool acked) {
    std::vector<sync::Sender<bool>> answered;
    {
        const std::lock_guard lock(mutex);
        if (multiple) {
            const auto last = waiting.upper_bound(tag);
            for (auto it = waiting.begin(); it != last; ++it)
                answered.push_back(std::move(it->second));
            waiting.erase(waiting.begin(), last);
        } else if (const auto it = waiting.find(tag); it != waiting.end()) {
            answered.push_back(std::move(it->second));
            waiting.erase(it);
        }
    }
    // Sent after the lock is released, so no publisher is woken while the mutex is held.
    for (auto& sender : answered) static_cast<void>(sender.send(acked));
}

asio::awaitable<std::expected<ConfirmLane::Open, std::string>> ConfirmLane::current() {
    const auto usable = [this]() -> std::optional<Open> {
        const std::lock_guard lock(mutex_);
        if (open_ && open_->channel.is_open() && !open_->in_flight.expired()) return open_;
        return std::nullopt;
    };
    if (auto open = usable()) co_return std::move(*open);
    auto ticket = opening_.enter(pool_key_);
    auto [ec] = co_await ticket.async_wait(sync::use_tuple);
    if (ec) co_return std::unexpected(std::string("cancelled"));
    // Without this second look, publishers queued at the gate would each open a channel in turn
    // and replace the one before.
    if (auto open = usable()) co_return std::move(*open);  // opened while this one waited
    auto in_flight = std::make_shared<InFlight>();
    std::shared_ptr<amqp::ChannelHandler> handler = std::make_shared<LaneHandler>(in_flight);
    const std::optional<amqp::ChannelQos> no_qos;
    auto channel = co_await amqp::get_channel(pool_key_, no_qos, std::move(handler));
    if (!channel) co_return std::unexpected(channel.error().to_string());
    if (auto selected = co_await channel->confirm_select(); !selected) {
        co_return std::unexpected(selected.error().to_string());
    }
    // From here only the channel's handler keeps the tags alive.
    Open open{std::move(*channel), in_flight};
    // Taken only now, since a mutex must not be held across a `co_await`. A failed opening never
    // gets here, so the next publish tries again.
    const std::lock_guard lock(mutex_);
    open_ = open;
    co_return open;
}

asio::awaitable<std::expected<void, std::string>> ConfirmLane::publish(
    std::string routing_key, amqp_basic_properties_t properties, std::string body,
    std::chrono::milliseconds timeout) {
    auto open = co_await current();
    if (!open) co_return std::unexpected(std::move(open.error()));
    auto in_flight = open->in_flight.lock();
    if (!in_flight) co_return std::unexpected(std::string("confirm channel dropped"));
    auto [sender, outcome] = sync::make_channel<bool>();
    {
        // The tag is the number of this publish on the channel: numbered and
        // handed to the writer under one lock, the two orders agree.
        const std::lock_guard lock(in_flight->mutex);
        // A failed send returns before `last_tag` moves, so the count stays in step with what was
        // sent. An ack that arrives at once waits in `settle` for this lock and then finds its
        // sender.
        auto sent = open->channel.publish_now("", routing_key, properties, body);
        if (!sent) co_return std::unexpected(sent.error().to_string());
        in_flight->waiting.emplace(++in_flight->last_tag, std::move(sender));
    }
    in_flight.reset();  // the channel's going must close the wait
    const auto answer = co_await sync::receive_within(outcome, timeout);
    // After a timeout the sender stays in `waiting` until a late answer removes it or the record
    // goes.
    if (!answer) {
        co_return std::unexpected(
            fmt::format("no confirm in {}s",
                        std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    const auto [ec, acked] = *answer;
    if (ec) co_return std::unexpected(std::string("confirm channel dropped"));
    if (!acked) co_return std::unexpected(std::string("broker nacked the publish"));
    co_return std::expected<void, std::string>{};
}

}  // namespace quarn
