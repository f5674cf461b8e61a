#pragma once
// What every request-handling task gets from the dispatch consumer, and the
// outcome of a method handler.

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>

#include "amqp/publisher.hpp"
#include "job/download.hpp"
#include "job/events.hpp"
#include "job/send.hpp"
#include "job/shared_images.hpp"
#include "job/spool.hpp"
#include "registry/registry.hpp"
#include "runtime/blocking.hpp"

namespace quarn {

struct RequestContext {
    std::shared_ptr<JobRegistry> registry;
    Spool spool;
    PublishSender publish;
    /// Where new jobs run (a strand of their own each) and where their
    /// blocking file-system calls go.
    asio::any_io_executor executor;
    BlockingExecutor blocking;
    StreamOptions stream_options;
    PublisherOptions publisher;
    DownloadOptions download_options;
    /// Null: every job downloads its own image.
    std::shared_ptr<SharedImages> shares;
    /// Zero: no progress events.
    std::chrono::seconds progress_interval{0};
};

/// A handler's answer: the `result` value or the error for the dispatcher.
using HandlerResult = std::expected<nlohmann::json, RpcError>;

}  // namespace quarn
