#pragma once
// Progress events of one download or one stream: at most one per interval
// and none before the first byte. One still queued for the publisher is
// replaced by the newer, so they never pile up in front of the ready, pool
// or terminal event that follows them.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "job/events.hpp"

namespace quarn {

class ProgressEvents {
  public:
    using Clock = std::chrono::steady_clock;

    /// `pool` none: the job's download.
    ProgressEvents(PublishSender publish, std::string rpc_id, std::uint64_t job_epoch,
                   std::optional<std::string> pool, Clock::duration interval);

    /// From any thread, after each block.
    void update(std::uint64_t bytes_done, std::uint64_t bytes_total);

    /// No more events, whatever still calls `update`: a stream being aborted
    /// or a download shared with other jobs may, after this job's last event.
    void close();

  private:
    PublishSender publish_;
    const std::string rpc_id_;
    const std::uint64_t job_epoch_;
    const std::optional<std::string> pool_;
    const Clock::duration interval_;
    std::mutex mutex_;
    Clock::time_point last_;  // the start, then the last event's time
    bool closed_ = false;
};

}  // namespace quarn
