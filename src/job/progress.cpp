#include "job/progress.hpp"

namespace quarn {

ProgressEvents::ProgressEvents(PublishSender publish, std::string rpc_id, std::uint64_t job_epoch,
                               std::optional<std::string> pool, Clock::duration interval)
    : publish_(std::move(publish)),
      rpc_id_(std::move(rpc_id)),
      job_epoch_(job_epoch),
      pool_(std::move(pool)),
      interval_(interval),
      last_(Clock::now()) {}

void ProgressEvents::update(std::uint64_t bytes_done, std::uint64_t bytes_total) {
    if (bytes_done == 0) return;
    const auto now = Clock::now();
    // Sent under the lock, so that nothing goes out once `close` returned.
    const std::lock_guard lock(mutex_);
    if (closed_ || now - last_ < interval_) return;
    last_ = now;
    // A closed queue (the publisher has stopped) drops it, as every event.
    static_cast<void>(publish_.send_replacing(
        JobEvent::progress(rpc_id_, job_epoch_, pool_, bytes_done, bytes_total),
        [this](const JobEvent& queued) {
            const auto* progress = std::get_if<ProgressEvent>(&queued.kind);
            return progress != nullptr && queued.rpc_id == rpc_id_ && progress->pool == pool_;
        }));
}

void ProgressEvents::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
}

}  // namespace quarn
