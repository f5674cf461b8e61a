#pragma once
// One channel in confirm mode kept open for many publishes at once, each
// waiting for its own ack or nack by delivery tag: a confirmed publish then
// costs no channel.open and no confirm.select of its own.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_rabbitmq/channel.hpp"
#include "quarn_sync/channel.hpp"
#include "quarn_sync/gate.hpp"

namespace quarn {

namespace asio = boost::asio;

class ConfirmLane {
  public:
    explicit ConfirmLane(std::string pool_key) : pool_key_(std::move(pool_key)) {}

    /// Publishes on the lane's channel (opened, in confirm mode, when there
    /// is none or it has gone) and waits up to `timeout` for the broker's
    /// answer; the failure's text as a fresh confirmed channel words it.
    asio::awaitable<std::expected<void, std::string>> publish(std::string routing_key,
                                                              amqp_basic_properties_t properties,
                                                              std::string body,
                                                              std::chrono::milliseconds timeout);

    /// The tags in flight on one channel, kept by that channel's handler
    /// alone: when the channel goes, every waiter hears it.
    struct InFlight {
        std::mutex mutex;
        std::uint64_t last_tag = 0;
        std::map<std::uint64_t, sync::Sender<bool>> waiting;
        void settle(std::uint64_t tag, bool multiple, bool acked);
    };

  private:
    struct Open {
        amqp::Channel channel;
        std::weak_ptr<InFlight> in_flight;
    };
    // The open lane, opening one when there is none; one opener at a time.
    asio::awaitable<std::expected<Open, std::string>> current();

    std::string pool_key_;
    sync::Gate opening_{1};
    std::mutex mutex_;
    std::optional<Open> open_;
};

}  // namespace quarn
