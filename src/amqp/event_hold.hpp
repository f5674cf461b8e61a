#pragma once
// The events no broker node has taken yet, in the order they came, within
// a bound: a long outage costs memory up to the bound, never more.

#include <cstddef>
#include <deque>
#include <optional>

#include "job/events.hpp"

namespace quarn {

/// Beyond the bound the oldest progress event goes first (a newer one
/// follows it, or the terminal event ends its job), then the oldest event.
class EventHold {
  public:
    explicit EventHold(std::size_t bound) : bound_(bound == 0 ? 1 : bound) {}

    /// Adds `event` at the end; the event dropped to keep the bound, if one was.
    std::optional<JobEvent> push(JobEvent event);

    bool empty() const noexcept { return events_.empty(); }
    std::size_t size() const noexcept { return events_.size(); }
    const JobEvent& front() const { return events_.front(); }
    void pop();

  private:
    std::deque<JobEvent> events_;
    std::size_t bound_;
    std::size_t progress_ = 0;  // progress events among them
};

}  // namespace quarn
