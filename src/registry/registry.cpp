#include "registry/registry.hpp"

#include <algorithm>

namespace quarn {

std::expected<JobRegistry::Created, JobError> JobRegistry::create_job(std::string_view rpc_id,
                                                                      std::uint64_t job_epoch,
                                                                      std::uint64_t bytes_total) {
    const std::lock_guard lock(mutex_);
    if (jobs_.contains(rpc_id)) return std::unexpected(JobAlreadyExists{std::string(rpc_id)});
    auto [job, targets] = Job::create(std::string(rpc_id), job_epoch, bytes_total);
    jobs_.emplace(std::string(rpc_id), job);
    return Created{std::move(job), std::move(targets)};
}

std::expected<std::shared_ptr<Job>, JobError> JobRegistry::find(std::string_view rpc_id) const {
    const std::lock_guard lock(mutex_);
    const auto it = jobs_.find(rpc_id);
    if (it == jobs_.end()) return std::unexpected(JobNotFound{std::string(rpc_id)});
    return it->second;
}

void JobRegistry::remove_job(std::string_view rpc_id) {
    // The job goes outside the lock when this was its last holder: dropping
    // its targets sender may complete a waiting receive.
    std::shared_ptr<Job> removed;
    const std::lock_guard lock(mutex_);
    if (auto node = jobs_.extract(std::string(rpc_id)); !node.empty())
        removed = std::move(node.mapped());
}

std::vector<std::shared_ptr<Job>> JobRegistry::all() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Job>> jobs;
    jobs.reserve(jobs_.size());
    for (const auto& [id, job] : jobs_) jobs.push_back(job);
    return jobs;
}

void JobRegistry::cancel_all() {
    for (const auto& job : all()) job->cancel(CancelReason::Shutdown);
}

std::set<std::string> JobRegistry::job_ids() const {
    const std::lock_guard lock(mutex_);
    std::set<std::string> ids;
    for (const auto& [id, job] : jobs_) ids.insert(id);
    return ids;
}

std::size_t JobRegistry::job_count() const {
    const std::lock_guard lock(mutex_);
    // Counts every entry not yet removed, ended jobs included.
    return jobs_.size();
}

std::vector<JobSummary> JobRegistry::snapshot() const {
    // Each job is copied under its own lock, not the index's: a snapshot of
    // many jobs holds no one else up for long.
    std::vector<JobSummary> rows;
    for (const auto& job : all()) rows.push_back(job->summary());
    std::ranges::stable_sort(rows, {}, &JobSummary::rpc_id);
    return rows;
}

}  // namespace quarn
