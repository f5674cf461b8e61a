#pragma once
// Everything the service tells the dispatcher goes out here: responses and
// job events, to the default exchange with routing key "event", each on a
// fresh channel, up to three attempts, confirmed where the message needs it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "amqp/confirm_lane.hpp"
#include "job/events.hpp"
#include "quarn_rabbitmq/channel.hpp"
#include "quarn_sync/channel.hpp"

namespace quarn {

namespace asio = boost::asio;

inline constexpr int MAX_PUBLISH_ATTEMPTS = 3;
inline constexpr std::chrono::seconds CONFIRM_TIMEOUT{15};

struct PublisherOptions {
    std::string pool_key = "pellofin_vhost";
    std::string routing_key = "event";
    /// The back-off before attempt n is 2^(n-1) units.
    std::chrono::milliseconds backoff_unit{1000};
    std::chrono::milliseconds confirm_timeout = CONFIRM_TIMEOUT;
    /// Responses and every event but progress confirmed, not only those
    /// that need it: with a list of nodes, a publish during a leader's
    /// election is otherwise lost silently. A confirm lost with its channel
    /// publishes the message again, so the dispatcher may see it twice.
    bool confirm_all = false;
    /// Events never given up: after the attempts, each waits for the broker
    /// in order, with at most this many held (see EventHold); none: an
    /// event is given up after the attempts.
    std::optional<std::size_t> hold{};
    /// Messages marked persistent: a confirmed one then survives a restart
    /// of the broker node that holds it.
    bool persistent = false;
    /// Confirmed publishes share this channel instead of a fresh channel
    /// each; none: a fresh one each, as without confirm_all.
    std::shared_ptr<ConfirmLane> lane{};
    /// How often the event at the head of the hold is tried again.
    std::chrono::milliseconds hold_retry{2000};
};

/// The handler of a confirmed attempt's channel: the first ack or nack is
/// the answer for the one message on it.
class ConfirmHandler : public amqp::ChannelHandler {
  public:
    explicit ConfirmHandler(sync::Sender<bool> outcome) : outcome_(std::move(outcome)) {}

    void on_close(std::uint16_t channel, std::uint16_t reply_code, const std::string& reply_text,
                  std::uint16_t class_id, std::uint16_t method_id) override;
    void on_cancel(const std::string& consumer_tag) override;
    void on_flow(bool active) override;
    void on_ack(std::uint64_t delivery_tag, bool multiple) override;
    void on_nack(std::uint64_t delivery_tag, bool multiple) override;
    void on_return(std::uint16_t reply_code, const std::string& reply_text,
                   const std::string& exchange, const std::string& routing_key) override;

  private:
    void answer(bool acked);
    std::mutex mutex_;
    std::optional<sync::Sender<bool>> outcome_;
};

/// Up to MAX_PUBLISH_ATTEMPTS attempts with the back-off between them;
/// whether one succeeded (the last failure is logged). Must run on a strand.
/// Takes everything by value, with no defaults: a coroutine outlives its
/// caller's temporaries (and the GCC 12 note in quarn_sync/awaitable.hpp).
asio::awaitable<bool> publish_with_retry(std::string body, std::string correlation_id,
                                         std::string_view label, bool confirm,
                                         PublisherOptions options);

/// Publishes a response's JSON text (plain, label "response") with
/// `correlation_id`, the request id or empty text; waits for the retries.
/// A response that could not be written as JSON (`json` holds the writer's
/// error) is logged and dropped. Whether it went out. Must run on a strand.
asio::awaitable<bool> publish_response(std::expected<std::string, std::string> json,
                                       std::string correlation_id, PublisherOptions options);

/// Publishes queued events one after another, in queue order, until every
/// sender is gone and the queue (and the hold, with `options.hold`) is
/// empty. Must run on a strand.
asio::awaitable<void> run_publisher(PublishReceiver events, PublisherOptions options);

}  // namespace quarn
