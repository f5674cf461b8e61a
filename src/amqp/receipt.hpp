#pragma once
// The broker's hold on a request consumed with manual acknowledgement.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quarn_rabbitmq/channel.hpp"

namespace quarn {

/// `settle` acknowledges the delivery; a receipt dropped unsettled hands it
/// back to the queue, so that a request whose answer never got out is
/// delivered again. Empty (both a no-op) for a delivery the broker
/// acknowledged on sending it.
class Receipt {
  public:
    Receipt() = default;
    Receipt(amqp::Channel channel, std::uint64_t delivery_tag)
        : channel_(std::move(channel)), tag_(delivery_tag) {}
    Receipt(Receipt&& other) noexcept
        : channel_(std::exchange(other.channel_, std::nullopt)), tag_(other.tag_) {}
    Receipt& operator=(Receipt&& other) noexcept {
        if (this != &other) {
            give_back();
            channel_ = std::exchange(other.channel_, std::nullopt);
            tag_ = other.tag_;
        }
        return *this;
    }
    Receipt(const Receipt&) = delete;
    Receipt& operator=(const Receipt&) = delete;
    ~Receipt() { give_back(); }

    bool manual() const noexcept { return channel_.has_value(); }

    void settle() {
        if (auto channel = std::exchange(channel_, std::nullopt)) channel->ack(tag_);
    }

    void give_back() {
        if (auto channel = std::exchange(channel_, std::nullopt)) channel->reject(tag_, true);
    }

  private:
    std::optional<amqp::Channel> channel_;
    std::uint64_t tag_ = 0;
};

/// A message from the dispatch queue, and the hold on it.
struct Request {
    std::string body;
    Receipt receipt{};
};

}  // namespace quarn
