#pragma once
// HTTP(S) downloads into draft files, hashed on the way. One engine per
// io_context serves every job: a few transfer threads receive for all
// downloads through libcurl's multi interface and fill transfer blocks, and
// a few disk threads hash the blocks and write them, in order per download.
// Threads are bounded by constants, not by the number of jobs; receiving
// (and TLS), hashing and writing overlap; worker threads never block.

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn_observability/metrics.hpp"
#include "quarn_sync/gate.hpp"
#include "quarn_sync/pacer.hpp"
#include "transfer/download_outcome.hpp"
#include "transfer/proxy.hpp"
#include "transfer/trust.hpp"

namespace quarn {

namespace asio = boost::asio;

struct DownloadOptions {
    /// Averaging less than `min_rate` bytes per second for this long fails
    /// the transfer with libcurl's own text; zero: no limit.
    std::chrono::seconds stall_timeout{300};
    /// Zero: only a transfer that receives nothing at all stalls.
    std::uint64_t min_rate = 1024;
    /// Trusted for image servers beside the system's store; empty: the
    /// system's store alone.
    CaBundle ca_bundle;
    ProxySettings proxies;
    /// A download that breaks off, stalls or meets a 5xx is asked for again
    /// this many times, for the bytes it lacks, after 1, 2, 4 … (at most 30)
    /// `retry_unit`s. The engine makes one request; the fetch retries.
    unsigned retries = 0;
    std::chrono::milliseconds retry_unit{1000};
    /// Limits the downloads running at once from one host and port (keys of
    /// `host_key`); the rest wait their turn. None: no limit.
    std::shared_ptr<sync::Gate> per_host;
    /// The pace every download shares (FETCH_RATE_LIMIT); none: no limit.
    std::shared_ptr<sync::Pacer> pace;
    /// Counts every byte written to a draft; none: nothing.
    obs::Counter* counted = nullptr;
};

/// The most a body may bring: about what the free-space guard made room for.
struct BodyLimit {
    std::uint64_t announced = 0;  // the image's announced size
    std::uint64_t max = 0;        // announced plus a margin (the spool's free-space gap)
};

struct DownloadSpec {
    std::string url;
    std::filesystem::path draft;
    /// None: a body of any length is taken.
    std::optional<BodyLimit> limit;
    /// Bytes written so far, after each block; called on a disk thread.
    std::function<void(std::uint64_t)> progress;
    DownloadOptions options;
    /// What an earlier request of this image left in the draft: the rest is
    /// asked for (Range, with If-Range when there is a validator), and kept
    /// only if the answer is that rest; a whole image starts the draft again.
    std::optional<ResumePoint> resume;
    /// The pace of this download's own, beside the shared one; none (or
    /// unlimited): no limit of its own. Its rate may change while it runs.
    std::shared_ptr<sync::Pacer> rate_limit;
};

/// A running download, for aborting it.
class DownloadHandle {
  public:
    virtual ~DownloadHandle() = default;
    /// Stops the transfer at its next step; safe from any thread, any time.
    virtual void abort() noexcept = 0;
};

class DownloadEngine : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit DownloadEngine(asio::execution_context& context);
    ~DownloadEngine() override;

    /// Starts `spec`; `done` runs once, on an engine thread, when nothing of
    /// the download runs any more. A thread the system refuses fails this
    /// download alone ("start download thread: {text}").
    std::shared_ptr<DownloadHandle> start(DownloadSpec spec,
                                          std::function<void(DownloadOutcome)> done);

    /// Transfer threads started so far, and the bound.
    std::size_t transfer_threads() const;

  private:
    struct Impl;
    void shutdown() override;
    std::unique_ptr<Impl> impl_;
};

/// Makes libcurl ready for use from many threads; idempotent.
void init_http_client();

/// Runs a download on the engine of `executor`'s io_context and completes
/// with its outcome on the caller's executor. Cancelling the operation
/// aborts the transfer; it still completes only once the transfer stopped.
template <class Executor, class Token>
auto async_download(const Executor& executor, DownloadSpec spec, Token&& token) {
    auto& engine =
        asio::use_service<DownloadEngine>(asio::query(executor, asio::execution::context));
    return asio::async_initiate<Token, void(DownloadOutcome)>(
        [&engine](auto handler, DownloadSpec s) {
            auto home = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            auto slot = asio::get_associated_cancellation_slot(handler);
            // Held until the engine is done: the handler is move-only.
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            auto running = engine.start(std::move(s), [held, home](DownloadOutcome outcome) {
                asio::post(home, asio::append(std::move(*held), std::move(outcome)));
            });
            if (slot.is_connected()) {
                slot.template emplace<std::function<void(asio::cancellation_type)>>(
                    [weak = std::weak_ptr<DownloadHandle>(running)](asio::cancellation_type type) {
                        if (type == asio::cancellation_type::none) return;
                        if (auto alive = weak.lock()) alive->abort();
                    });
            }
        },
        token, std::move(spec));
}

}  // namespace quarn
