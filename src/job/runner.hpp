#pragma once
// One task per job: fetch and verify the image, stream it to every target
// the dispatcher names, then end the job with exactly one terminal event,
// no spool file and no registry entry left behind.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "job/download.hpp"
#include "job/events.hpp"
#include "job/send.hpp"
#include "job/shared_images.hpp"
#include "job/spool.hpp"
#include "registry/registry.hpp"
#include "registry/spec.hpp"
#include "runtime/blocking.hpp"

namespace quarn {

/// What the image-fetch handler hands to a new runner; the runner owns it.
struct JobContext {
    std::shared_ptr<JobRegistry> registry;
    PublishSender publish;
    Spool spool;
    std::string rpc_id;
    std::uint64_t job_epoch = 0;
    ImageSpec image;
    sync::CancelToken cancel;
    TargetsReceiver targets;
    BlockingExecutor blocking;
    StreamOptions stream_options;
    DownloadOptions download_options;
    /// Null: the job downloads its image into a file of its own.
    std::shared_ptr<SharedImages> shares;
    /// Zero: no progress events.
    std::chrono::seconds progress_interval{0};
    /// The runtime's own executor, set by `spawn_job`: each stream task runs
    /// on a strand made from it, never under the runner's strand or span.
    asio::any_io_executor executor{};
};

/// Runs the job to its end. Must run on a strand.
asio::awaitable<void> run_job(JobContext context);

/// Starts `run_job` on a strand of its own inside the "job" log span; nobody
/// awaits it.
void spawn_job(const asio::any_io_executor& executor, JobContext context);

}  // namespace quarn
