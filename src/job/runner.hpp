#pragma once
// One task per job: fetch and verify the image, stream it to every target
// the dispatcher names, then end the job with exactly one terminal event,
// no spool file and no registry entry left behind.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "job/events.hpp"
#include "job/shared_images.hpp"
#include "registry/registry.hpp"
#include "runtime/blocking.hpp"
#include "transfer/download.hpp"
#include "transfer/send.hpp"
#include "transfer/spec.hpp"
#include "transfer/spool.hpp"

namespace quarn {

/// What every job works with: built once at start-up, shared by all.
struct JobServices {
    std::shared_ptr<JobRegistry> registry;
    PublishSender publish;
    Spool spool;
    /// The runtime's own executor: each job, and each of its streams, runs
    /// on a strand of its own made from it.
    asio::any_io_executor executor;
    BlockingExecutor blocking;
    StreamOptions stream_options;
    /// The table every job's image download goes through.
    std::shared_ptr<SharedImages> images;
    /// Zero: no progress events.
    std::chrono::seconds progress_interval{0};
};

/// One job's own part, handed to its runner.
struct JobContext {
    std::shared_ptr<const JobServices> services;
    std::shared_ptr<Job> job;
    TargetsReceiver targets;
    ImageSpec image;
};

/// Runs the job to its end. Must run on a strand.
asio::awaitable<void> run_job(JobContext context);

/// Starts `run_job` on a strand of its own inside the "job" log span; nobody
/// awaits it.
void spawn_job(JobContext context);

}  // namespace quarn
