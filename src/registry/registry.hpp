#pragma once
// The index of running jobs: rpc_id to the job, for look-ups, the status
// snapshot, the spool clean-up and shutdown. The jobs keep their own state;
// the index's lock guards only the map.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/job.hpp"

namespace quarn {

class JobRegistry {
  public:
    /// What the job runner gets from `create_job`.
    struct Created {
        std::shared_ptr<Job> job;
        TargetsReceiver targets;
    };

    /// A new job under `rpc_id`; never replaces a registered one, whatever its state.
    std::expected<Created, JobError> create_job(std::string_view rpc_id, std::uint64_t job_epoch,
                                                std::uint64_t bytes_total);
    /// The job registered under `rpc_id`, or JobNotFound.
    std::expected<std::shared_ptr<Job>, JobError> find(std::string_view rpc_id) const;
    /// Drops the entry; the job lives on while its runner holds it.
    void remove_job(std::string_view rpc_id);
    /// Cancels every job for shutdown; a job aborted before keeps that reason.
    void cancel_all();
    std::set<std::string> job_ids() const;
    std::size_t job_count() const;
    /// Every job, sorted by rpc_id byte-wise.
    std::vector<JobSummary> snapshot() const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    using Map = std::unordered_map<std::string, std::shared_ptr<Job>, Hash, std::equal_to<>>;

    std::vector<std::shared_ptr<Job>> all() const;

    mutable std::mutex mutex_;
    Map jobs_;
};

}  // namespace quarn
