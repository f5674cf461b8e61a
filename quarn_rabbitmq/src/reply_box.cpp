#include "reply_box.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <vector>

namespace quarn::amqp::detail {

namespace {

enum class Run { now, later, posted };

// On the waiter's own executor, which `work` is.
template <class Parked>
void complete(Parked parked, boost::system::error_code ec, ReplyBox::Value value, Run how) {
    auto bound = asio::append(std::move(parked.handler), ec, std::move(value));
    switch (how) {
        case Run::now:
            asio::dispatch(parked.work, std::move(bound));
            return;
        case Run::later:
            asio::defer(parked.work, std::move(bound));
            return;
        case Run::posted:
            asio::post(parked.work, std::move(bound));
            return;
    }
}

}  // namespace

ReplyBox::~ReplyBox() {
    if (context_ != nullptr) asio::use_service<ParkedReplies>(*context_).remove(this);
}

void ReplyBox::park_erased(Parked parked) {
    std::unique_lock lock(mutex_);
    if (done_) return;  // abandoned at shutdown: the handler goes with `parked`
    if (value_) {
        // Answered before the wait began; never complete inside the initiation.
        done_ = true;
        auto value = std::move(*value_);
        lock.unlock();
        complete(std::move(parked), {}, std::move(value), Run::posted);
        return;
    }
    if (auto slot = parked.handler.get_cancellation_slot(); slot.is_connected()) {
        slot.template emplace<std::function<void(asio::cancellation_type)>>(
            [weak = weak_from_this()](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto box = weak.lock()) box->abort();
            });
    }
    auto& context = asio::query(parked.work, asio::execution::context);
    parked_.emplace(std::move(parked));
    context_ = &context;
    asio::use_service<ParkedReplies>(context).add(shared_from_this());
}

std::optional<ReplyBox::Parked> ReplyBox::take() {
    std::optional<Parked> parked;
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
    lock.unlock();
    complete(std::move(*parked), {}, std::move(value),
             how == Resume::now ? Run::now : Run::later);
}

// From the waiter's cancellation slot, on the waiter's own executor.
void ReplyBox::abort() {
    std::unique_lock lock(mutex_);
    if (done_ || !parked_) return;
    done_ = true;
    auto parked = take();
    lock.unlock();
    complete(std::move(*parked), asio::error::operation_aborted, Value{}, Run::posted);
}

void ParkedReplies::add(const std::shared_ptr<ReplyBox>& box) {
    const std::lock_guard lock(mutex_);
    boxes_.emplace(box.get(), box);
}

void ParkedReplies::remove(const ReplyBox* box) {
    const std::lock_guard lock(mutex_);
    boxes_.erase(box);
}

void ParkedReplies::shutdown() {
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
    std::vector<ReplyBox::Parked> handlers;
    for (const auto& box : boxes) {
        const std::lock_guard lock(box->mutex_);
        box->done_ = true;
        if (auto parked = box->take()) handlers.push_back(std::move(*parked));
    }
    handlers.clear();
}

}  // namespace quarn::amqp::detail
