/*
 * Brings one reply and one waiting operation together, whichever comes first. An early reply rests
 * in value_ until park_erased posts it; an early waiter rests in parked_ until fulfil, abandon or
 * shutdown takes it out. done_ marks the box as settled, so later calls change nothing. While
 * parked, a box is listed in its execution context's ParkedReplies, which lets shutdown destroy
 * leftover handlers without running them.
 */
#include "reply_box.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <vector>

namespace quarn::amqp::detail {

ReplyBox::~ReplyBox() {
    if (context_ != nullptr) asio::use_service<ParkedReplies>(*context_).remove(this);
}

void ReplyBox::park_erased(Waiter waiter) {
    std::unique_lock lock(mutex_);
    if (done_) return;  // abandoned at shutdown: the handler goes with `waiter`
    if (value_) {
        // Answered before the wait began; never complete inside the initiation.
        done_ = true;
        auto value = std::move(*value_);
        lock.unlock();
        std::move(waiter).post(boost::system::error_code{}, std::move(value));
        return;
    }
    // This and the context query read the waiter, so both come before it is moved into parked_.
    sync::detail::on_cancellation(waiter, shared_from_this());
    auto& context = asio::query(waiter.work, asio::execution::context);
    parked_.emplace(std::move(waiter));
    context_ = &context;
    asio::use_service<ParkedReplies>(context).add(shared_from_this());
}

// The caller holds mutex_ and releases it before completing the returned waiter.
std::optional<ReplyBox::Waiter> ReplyBox::take() {
    std::optional<Waiter> parked;
    if (parked_) {
        parked.emplace(std::move(*parked_));
        parked_.reset();
    }
    if (context_ != nullptr) {
        asio::use_service<ParkedReplies>(*context_).remove(this);
        context_ = nullptr;
    }
    return parked;
}

void ReplyBox::fulfil(Value value, Resume how) {
    std::unique_lock lock(mutex_);
    if (done_ || value_) return;
    if (!parked_) {
        value_ = std::move(value);
        return;
    }
    done_ = true;
    auto parked = take();
    // resume_now may run the waiting code right here, and that code could come back to this box,
    // so the lock has to be gone.
    lock.unlock();
    if (how == Resume::now) {
        std::move(*parked).resume_now(boost::system::error_code{}, std::move(value));
    } else {
        std::move(*parked).complete(boost::system::error_code{}, std::move(value));
    }
}

void ReplyBox::abandon(std::uint64_t) {
    std::unique_lock lock(mutex_);
    if (done_ || !parked_) return;
    done_ = true;
    auto parked = take();
    lock.unlock();
    std::move(*parked).post(asio::error::operation_aborted, Value{});
}

void ParkedReplies::add(const std::shared_ptr<ReplyBox>& box) {
    const std::lock_guard lock(mutex_);
    // Keyed by address, and emplace does not replace an entry, so a box must be removed before its
    // address is reused.
    boxes_.emplace(box.get(), box);
}

void ParkedReplies::remove(const ReplyBox* box) {
    const std::lock_guard lock(mutex_);
    boxes_.erase(box);
}

void ParkedReplies::shutdown() {
    // These references outlive the locked block, so no box is destroyed inside it; its destructor
    // could call remove and lock the same mutex again.
    std::vector<std::shared_ptr<ReplyBox>> boxes;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [address, weak] : boxes_) {
            if (auto box = weak.lock()) boxes.push_back(std::move(box));
        }
        boxes_.clear();
    }
    // Destroyed outside every lock: a handler's destruction may end the
    // task that owned it and, with it, other boxes.
    std::vector<ReplyBox::Waiter> handlers;
    for (const auto& box : boxes) {
        const std::lock_guard lock(box->mutex_);
        box->done_ = true;
        if (auto parked = box->take()) handlers.push_back(std::move(*parked));
    }
    handlers.clear();
}

}  // namespace quarn::amqp::detail
