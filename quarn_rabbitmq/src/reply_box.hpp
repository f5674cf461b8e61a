#pragma once
// The one-shot through which a connection's reader hands the reply to a
// synchronous method (channel.open, channel.close, qos, ...) to the task
// that sent it.
//
// Lighter than a channel on purpose: a publish cycle waits on two of these,
// and each wake-up through a posted completion costs a hand-off to another
// worker thread. Between frames the reader resumes the waiting task right
// away when the task's executor is free, so the task's next frames go out
// before the reader waits for more input.

#include "quarn_rabbitmq/amqp_c.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "quarn_rabbitmq/error.hpp"
#include "quarn_sync/waiter.hpp"
#include "reply_sink.hpp"

namespace quarn::amqp::detail {

namespace asio = boost::asio;

class ReplyBox : public ReplySink, public std::enable_shared_from_this<ReplyBox> {
  public:
    using Signature = void(boost::system::error_code, Value);

    ReplyBox() = default;
    ReplyBox(const ReplyBox&) = delete;
    ReplyBox& operator=(const ReplyBox&) = delete;
    ~ReplyBox() override;

    /// Completes with the value once `fulfil` gives it, or with
    /// operation_aborted when the waiter's cancellation slot fires first.
    /// One wait per box.
    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, Signature>(
            [self = shared_from_this()](auto handler) mutable { self->park(std::move(handler)); },
            token);
    }

    /// Hands the value over; only the first call counts.
    void fulfil(Value value, Resume how) override;

    /// Whether a wait is parked (for tests that must act only once it is).
    bool parked() const {
        const std::lock_guard lock(mutex_);
        return parked_.has_value();
    }

    /// From the parked wait's cancellation slot.
    void abandon(std::uint64_t id);

  private:
    friend class ParkedReplies;
    using Waiter = sync::detail::Waiter<Signature>;

    template <class Handler>
    void park(Handler handler) {
        park_erased(Waiter::park(kWaitId, std::move(handler)));
    }
    void park_erased(Waiter waiter);
    std::optional<Waiter> take();

    static constexpr std::uint64_t kWaitId = 1;  // one wait per box
    mutable std::mutex mutex_;
    std::optional<Waiter> parked_;
    std::optional<Value> value_;  // given before anyone waited
    bool done_ = false;
    asio::execution_context* context_ = nullptr;  // where the box is registered while parked
};

/// Parked waiters of one execution context. On shutdown their handlers are
/// destroyed: a task waiting for a reply holds its connection, whose
/// channel table holds the box holding the task, so without this the cycle
/// would outlive the context.
class ParkedReplies : public asio::execution_context::service {
  public:
    using key_type = ParkedReplies;
    static inline asio::execution_context::id id;

    explicit ParkedReplies(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<ReplyBox>& box);
    void remove(const ReplyBox* box);

  private:
    void shutdown() override;

    std::mutex mutex_;
    std::map<const ReplyBox*, std::weak_ptr<ReplyBox>> boxes_;
};

}  // namespace quarn::amqp::detail
