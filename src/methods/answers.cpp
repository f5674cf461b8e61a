/*
 * Keeps one entry per request id, guarded by one mutex: claim creates it pending, answer fills it
 * and queues the id for expiry, withdraw removes it while still pending. Expiry works from the
 * queue of answered ids, so a pending entry does not age out.
 */
#include "methods/answers.hpp"

namespace quarn {

Answers::Claim Answers::claim(const Uuid& id, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    expire(now);
    auto [it, inserted] = entries_.try_emplace(id);
    if (inserted) return Claim{};
    Entry& entry = it->second;
    if (entry.response) return Claim{Claim::Kind::Answered, *entry.response, std::nullopt};
    auto [sender, receiver] = sync::make_channel<std::string>();
    entry.waiting.push_back(std::move(sender));
    return Claim{Claim::Kind::Pending, {}, std::move(receiver)};
}

void Answers::answer(const Uuid& id, std::string response, Clock::time_point now) {
    std::vector<sync::Sender<std::string>> waiting;
    {
        const std::lock_guard lock(mutex_);
        const auto it = entries_.find(id);
        if (it == entries_.end()) return;
        Entry& entry = it->second;
        waiting.swap(entry.waiting);
        entry.answered = now;
        entry.response = response;
        order_.emplace_back(id, now);
        expire(now);
    }
    for (auto& sender : waiting) static_cast<void>(sender.send(response));
}

void Answers::withdraw(const Uuid& id) {
    // Declared before the lock, so the senders are destroyed after the mutex is released.
    std::vector<sync::Sender<std::string>> waiting;  // closed as they go
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.response) return;
    waiting.swap(it->second.waiting);
    entries_.erase(it);
}

std::size_t Answers::size() const {
    const std::lock_guard lock(mutex_);
    return order_.size();
}

void Answers::expire(Clock::time_point now) {
    // With keep at 900 s, an answer given at 100 s goes once now reaches 1000 s; with most at
    // 10000, the 10001st answer pushes out the oldest.
    while (!order_.empty() &&
           (order_.front().second + limits_.keep <= now || order_.size() > limits_.most)) {
        const auto [id, when] = order_.front();
        order_.pop_front();
        const auto it = entries_.find(id);
        if (it != entries_.end() && it->second.response && it->second.answered == when) {
            entries_.erase(it);
        }
    }
}

}  // namespace quarn
