#include "job/runner.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <variant>
#include <vector>

#include "job/fetch.hpp"
#include "job/progress.hpp"
#include "job/url.hpp"
#include "ops/metrics.hpp"
#include "quarn_observability/log.hpp"
#include "quarn_observability/panic.hpp"
#include "quarn_observability/span.hpp"
#include "quarn_sync/awaitable.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"

namespace quarn {

namespace {

constexpr std::string_view kLogTarget = "quarn_pellofin::job";
constexpr std::string_view kSendTarget = "quarn_pellofin::job::send";

using namespace asio::experimental::awaitable_operators;

using StreamTasks = TaskGroup<StreamResult>;
using StreamEnd = StreamTasks::End;

class Runner {
  public:
    explicit Runner(JobContext context)
        : ctx_(std::move(context)),
          final_path_(ctx_.shares ? ctx_.shares->path_of(ctx_.image.sha256)
                                  : spool_path(ctx_.spool.dir, ctx_.rpc_id, ctx_.image.url)) {}

    asio::awaitable<void> run() {
        JobEvent terminal = co_await phases();
        co_await finish(std::move(terminal));
    }

  private:
    JobRegistry& registry() { return *ctx_.registry; }

    void publish(JobEvent event) {
        // A closed queue (the publisher has stopped) drops the event.
        static_cast<void>(ctx_.publish.send(std::move(event)));
    }

    JobEvent aborted_event() {
        const FailureKind reason =
            registry().is_shutdown_cancel(ctx_.rpc_id) ? FailureKind::Shutdown : FailureKind::Abort;
        return JobEvent::terminal(ctx_.rpc_id, ctx_.job_epoch, JobState::Aborted, reason,
                                  std::nullopt, registry().pools_snapshot(ctx_.rpc_id));
    }

    asio::awaitable<JobEvent> phases() {
        // A named local, not a braced temporary inside co_await (the GCC 12
        // note in quarn_sync/awaitable.hpp).
        const FetchJob job{registry(),         ctx_.spool,  ctx_.rpc_id,   ctx_.image,
                           final_path_,        ctx_.cancel, ctx_.blocking, ctx_.download_options,
                           download_progress()};
        const auto began = std::chrono::steady_clock::now();
        std::expected<void, FetchError> fetched;
        if (ctx_.shares) {
            share_.emplace(ctx_.shares->share(ctx_.rpc_id));
            fetched = co_await share_->fetch(ctx_.image, ctx_.cancel, job.on_progress);
        } else {
            fetched = co_await fetch_image(job);
        }
        if (fetched) {
            metrics().download_seconds.observe(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        }
        if (!fetched) {
            if (const auto* failed = std::get_if<FetchFailed>(&fetched.error())) {
                QP_WARN(kLogTarget, "phase 1 failed ({}): {}",
                        failure_kind_debug_name(failed->kind), failed->message);
                co_return JobEvent::terminal(ctx_.rpc_id, ctx_.job_epoch, JobState::Failed,
                                             failed->kind, failed->message,
                                             registry().pools_snapshot(ctx_.rpc_id));
            }
            co_return aborted_event();
        }
        registry().transition(ctx_.rpc_id, JobState::Ready);
        close_progress();
        QP_INFO(kLogTarget, "image ready in spool; waiting for targets");
        publish(JobEvent::ready(ctx_.rpc_id, ctx_.job_epoch));
        co_return co_await distribute();
    }

    // The download's progress events; none when they are off.
    std::function<void(std::uint64_t)> download_progress() {
        if (ctx_.progress_interval.count() == 0) return {};
        auto events = std::make_shared<ProgressEvents>(ctx_.publish, ctx_.rpc_id, ctx_.job_epoch,
                                                       std::nullopt, ctx_.progress_interval);
        progress_.push_back(events);
        return [events, total = ctx_.image.size](std::uint64_t bytes) {
            events->update(bytes, total);
        };
    }

    // A stream's options: with progress on, its events and its bytes in the
    // registry for the status method.
    StreamOptions stream_options(const std::string& pool) {
        StreamOptions options = ctx_.stream_options;
        if (ctx_.progress_interval.count() == 0) return options;
        registry().set_pool_bytes(ctx_.rpc_id, pool, 0);  // a pool sent again counts afresh
        auto events = std::make_shared<ProgressEvents>(ctx_.publish, ctx_.rpc_id, ctx_.job_epoch,
                                                       pool, ctx_.progress_interval);
        progress_.push_back(events);
        options.on_progress = [events, registry = ctx_.registry, id = ctx_.rpc_id, pool](
                                  std::uint64_t sent, std::uint64_t total) {
            registry->set_pool_bytes(id, pool, sent);
            events->update(sent, total);
        };
        return options;
    }

    // What woke one round of phase 2.
    struct Cancelled {};
    struct TargetsClosed {};
    using Wake = std::variant<Cancelled, StreamEnd, TargetSpec, TargetsClosed>;

    asio::awaitable<JobEvent> distribute() {
        bool cancelled = false;
        {
            StreamTasks streams;
            bool targets_open = true;
            while (streams.running() > 0 || targets_open) {
                const Wake wake = co_await next_wake(streams, targets_open);
                if (std::holds_alternative<Cancelled>(wake)) {
                    cancelled = true;
                    break;
                }
                if (const auto* end = std::get_if<StreamEnd>(&wake)) {
                    handle_stream_result(*end);
                } else if (const auto* target = std::get_if<TargetSpec>(&wake)) {
                    QP_INFO(kSendTarget, "streaming to pool {} at {}:{} (timeout {}s)",
                            target->pool, target->host, target->port, target->timeout_sec);
                    streams.spawn(ctx_.executor,
                                  stream_to_pool(*target, final_path_, ctx_.cancel, ctx_.blocking,
                                                 stream_options(target->pool)));
                } else {
                    targets_open = false;
                }
            }
        }  // the stream tasks go first, aborting what still runs
        // Then the target receiver: add_target refuses anything later.
        { TargetsReceiver closed = std::move(ctx_.targets); }
        if (cancelled) {
            registry().fail_streaming_pools(ctx_.rpc_id);
            co_return aborted_event();
        }
        registry().transition(ctx_.rpc_id, JobState::Completed);
        co_return JobEvent::terminal(ctx_.rpc_id, ctx_.job_epoch, JobState::Completed, std::nullopt,
                                     std::nullopt, registry().pools_snapshot(ctx_.rpc_id));
    }

    // Takes whatever is ready first, trying the sources in a fresh random
    // order so none starves the others. Waits only for readiness, never with
    // a receive: the losing receive of an awaitable `||` may already hold a
    // value, which the race would then drop (a stream's end lost that way
    // leaves the job waiting for ever).
    // At class scope: as a type local to the coroutine, it made GCC 12 crash
    // (a segmentation fault) under -Wpedantic with the sanitizers.
    enum Source { Cancel, Stream, Target };

    asio::awaitable<Wake> next_wake(StreamTasks& streams, bool targets_open) {
        std::vector<Source> order{Cancel};
        if (streams.running() > 0) order.push_back(Stream);
        if (targets_open) order.push_back(Target);
        const auto ready = sync::use_tuple;
        while (true) {
            std::ranges::shuffle(order, order_rng_);
            for (const Source source : order) {
                switch (source) {
                    case Cancel:
                        if (ctx_.cancel.is_cancelled()) co_return Cancelled{};
                        break;
                    case Stream:
                        if (auto end = streams.try_take()) co_return std::move(*end);
                        break;
                    case Target:
                        if (auto target = ctx_.targets.try_receive()) co_return std::move(*target);
                        if (ctx_.targets.is_closed()) co_return TargetsClosed{};
                        break;
                }
            }
            // With no stream running the group's wait simply never completes.
            if (targets_open) {
                co_await (ctx_.cancel.async_wait(ready) || streams.async_wait_ready(ready) ||
                          ctx_.targets.async_wait_ready(ready));
            } else {
                co_await (ctx_.cancel.async_wait(ready) || streams.async_wait_ready(ready));
            }
        }
    }

    // Before the events that end a phase: a stream being aborted, or a
    // download other jobs still share, may still count bytes.
    void close_progress() {
        for (const auto& events : progress_) events->close();
        progress_.clear();
    }

    void handle_stream_result(const StreamEnd& end) {
        if (const auto* error = std::get_if<std::exception_ptr>(&end)) {
            obs::report_fatal(*error);
            QP_ERROR(kSendTarget, "stream task panicked: {}", obs::panic_message(*error));
            return;
        }
        const auto& result = std::get<StreamResult>(end);
        metrics().pool_results[result.outcome ? 0 : 1].add();
        if (result.outcome) {
            registry().set_pool_state(ctx_.rpc_id, result.pool, PoolState::Done);
            publish(JobEvent::pool_result(ctx_.rpc_id, ctx_.job_epoch, result.pool, PoolState::Done,
                                          std::nullopt));
            return;
        }
        QP_WARN(kSendTarget, "pool {} stream failed: {}", result.pool, result.outcome.error());
        registry().set_pool_state(ctx_.rpc_id, result.pool, PoolState::Failed);
        publish(JobEvent::pool_result(ctx_.rpc_id, ctx_.job_epoch, result.pool, PoolState::Failed,
                                      result.outcome.error()));
    }

    asio::awaitable<void> finish(JobEvent terminal) {
        close_progress();
        QP_INFO(kLogTarget, "job terminal: {}", terminal.state);
        metrics().job_ended(terminal.state == "completed" ? JobState::Completed
                            : terminal.state == "failed"  ? JobState::Failed
                                                          : JobState::Aborted,
                            terminal.reason);
        publish(std::move(terminal));
        if (share_) {
            // The image is the other jobs' too: the last to leave removes it.
            co_await share_->leave();
        } else {
            co_await remove_image_files(ctx_.blocking, final_path_);
        }
        registry().remove_job(ctx_.rpc_id);
    }

    JobContext ctx_;
    // The job's own, not a thread's: the task resumes on any worker, and clang
    // may keep a thread-local's address across a suspension.
    std::minstd_rand order_rng_{std::random_device{}()};
    const std::filesystem::path final_path_;
    std::optional<ImageShare> share_;  // with shared images, from the fetch on
    std::vector<std::shared_ptr<ProgressEvents>> progress_;  // those not closed yet
};

}  // namespace

asio::awaitable<void> run_job(JobContext context) {
    Runner runner(std::move(context));
    co_await runner.run();
}

void spawn_job(const asio::any_io_executor& executor, JobContext context) {
    context.executor = executor;
    auto span = obs::make_span("job", {{"rpc_id", context.rpc_id}});
    asio::co_spawn(obs::bind_span(asio::make_strand(executor), std::move(span)),
                   run_job(std::move(context)), obs::report_fatal_on_exit());
}

}  // namespace quarn
