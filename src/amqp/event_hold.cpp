/*
 * Keeps a count of progress events in step with the queue, so push scans for one only when there
 * is one.
 */
#include "amqp/event_hold.hpp"

#include <algorithm>

namespace quarn {

std::optional<JobEvent> EventHold::push(JobEvent event) {
    if (event.is_progress()) ++progress_;
    events_.push_back(std::move(event));
    if (events_.size() <= bound_) return std::nullopt;
    auto victim = events_.begin();
    // The victim can be the event just added, if it is the sole progress event.
    if (progress_ > 0) {
        victim = std::ranges::find_if(events_, [](const JobEvent& e) { return e.is_progress(); });
    }
    JobEvent dropped = std::move(*victim);
    events_.erase(victim);
    if (dropped.is_progress()) --progress_;
    return dropped;
}

// The hold must not be empty.
void EventHold::pop() {
    if (events_.front().is_progress()) --progress_;
    events_.pop_front();
}

}  // namespace quarn
