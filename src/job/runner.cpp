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

#include "counters/metrics.hpp"
#include "job/fetch.hpp"
#include "job/progress.hpp"
#include "quarn_observability/log.hpp"
#include "quarn_observability/panic.hpp"
#include "quarn_observability/span.hpp"
#include "quarn_sync/awaitable.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "transfer/url.hpp"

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
        : services_(*context.services),
          ctx_(std::move(context)),
          job_(*ctx_.job),
          share_(services_.images->share(job_.rpc_id(), ctx_.image)) {}

    asio::awaitable<void> run() {
        TerminalEvent end = co_await phases();
        co_await finish(std::move(end));
    }

  private:
    const sync::CancelToken& cancel() const { return job_.cancel_token(); }

    void publish(JobEvent event) {
        // A closed queue (the publisher has stopped) drops the event.
        static_cast<void>(services_.publish.send(std::move(event)));
    }

    TerminalEvent terminal(JobState state, std::optional<FailureKind> reason = std::nullopt,
                           std::optional<std::string> error = std::nullopt) {
        return {state, reason, std::move(error), job_.pools()};
    }

    TerminalEvent aborted_event() {
        const bool shutdown = job_.cancel_reason() == CancelReason::Shutdown;
        return terminal(JobState::Aborted, shutdown ? FailureKind::Shutdown : FailureKind::Abort);
    }

    asio::awaitable<TerminalEvent> phases() {
        const auto began = std::chrono::steady_clock::now();
        // Named, not a temporary inside co_await (quarn_sync/awaitable.hpp).
        FetchHooks hooks = fetch_hooks();
        const auto fetched = co_await share_.fetch(cancel(), std::move(hooks));
        if (!fetched) {
            if (const auto* failed = std::get_if<FetchFailed>(&fetched.error())) {
                QP_WARN(kLogTarget, "phase 1 failed ({}): {}",
                        failure_kind_debug_name(failed->kind), failed->message);
                co_return terminal(JobState::Failed, failed->kind, failed->message);
            }
            co_return aborted_event();
        }
        metrics().download_seconds.observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        job_.transition(JobState::Ready);
        close_progress();
        QP_INFO(kLogTarget, "image ready in spool; waiting for targets");
        publish(JobEvent::ready(job_.rpc_id(), job_.job_epoch()));
        co_return co_await distribute();
    }

    // The job's books of its download: the byte count, the Verifying step
    // and, when they are on, its progress events.
    FetchHooks fetch_hooks() {
        auto job = ctx_.job;
        FetchHooks hooks{.progress = [job](std::uint64_t bytes) { job->set_bytes_done(bytes); },
                         .verifying =
                             [job] {
                                 job->transition(JobState::Verifying);
                             }};
        if (services_.progress_interval.count() == 0) return hooks;
        auto events = progress_events(std::nullopt);
        hooks.progress = [job, events](std::uint64_t bytes) {
            job->set_bytes_done(bytes);
            events->update(bytes, job->bytes_total());
        };
        return hooks;
    }

    std::shared_ptr<ProgressEvents> progress_events(std::optional<std::string> pool) {
        auto events =
            std::make_shared<ProgressEvents>(services_.publish, job_.rpc_id(), job_.job_epoch(),
                                             std::move(pool), services_.progress_interval);
        progress_.push_back(events);
        return events;
    }

    // A stream's options: with progress on, its events and its byte count
    // in the job for the status method.
    StreamOptions stream_options(const std::string& pool) {
        StreamOptions options = services_.stream_options;
        options.lookup_owner = job_.rpc_id();
        options.image_sha256 = ctx_.image.sha256;
        if (services_.progress_interval.count() == 0) return options;
        auto events = progress_events(pool);
        options.on_progress = [events, counter = job_.start_pool_count(pool)](std::uint64_t sent,
                                                                              std::uint64_t total) {
            counter->store(sent, std::memory_order_relaxed);
            events->update(sent, total);
        };
        return options;
    }

    // What woke one round of phase 2.
    struct Cancelled {};
    struct TargetsClosed {};
    using Wake = std::variant<Cancelled, StreamEnd, TargetSpec, TargetsClosed>;

    asio::awaitable<TerminalEvent> distribute() {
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
                    streams.spawn(services_.executor,
                                  stream_to_pool(*target, share_.path(), cancel(),
                                                 services_.blocking, stream_options(target->pool)));
                } else {
                    targets_open = false;
                }
            }
        }  // the stream tasks go first, aborting what still runs
        // Then the target receiver: add_target refuses anything later.
        { TargetsReceiver closed = std::move(ctx_.targets); }
        if (cancelled) {
            job_.fail_streaming_pools();
            co_return aborted_event();
        }
        job_.transition(JobState::Completed);
        co_return terminal(JobState::Completed);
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
                        if (cancel().is_cancelled()) co_return Cancelled{};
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
                co_await (cancel().async_wait(ready) || streams.async_wait_ready(ready) ||
                          ctx_.targets.async_wait_ready(ready));
            } else {
                co_await (cancel().async_wait(ready) || streams.async_wait_ready(ready));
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
        metrics().confirmed(result.confirmation);
        if (result.outcome) {
            job_.set_pool_state(result.pool, PoolState::Done);
            publish(JobEvent::pool_result(job_.rpc_id(), job_.job_epoch(), result.pool,
                                          PoolState::Done, std::nullopt,
                                          result.confirmation == Confirmation::Confirmed));
            return;
        }
        QP_WARN(kSendTarget, "pool {} stream failed: {}", result.pool, result.outcome.error());
        job_.set_pool_state(result.pool, PoolState::Failed);
        publish(JobEvent::pool_result(job_.rpc_id(), job_.job_epoch(), result.pool,
                                      PoolState::Failed, result.outcome.error()));
    }

    asio::awaitable<void> finish(TerminalEvent end) {
        close_progress();
        QP_INFO(kLogTarget, "job terminal: {}", job_state_name(end.state));
        metrics().job_ended(end.state, end.reason);
        publish(JobEvent{job_.rpc_id(), job_.job_epoch(), std::move(end)});
        // The last holder of the image removes its files.
        co_await share_.leave();
        services_.registry->remove_job(job_.rpc_id());
    }

    const JobServices& services_;
    JobContext ctx_;
    Job& job_;
    // The job's own, not a thread's: the task resumes on any worker, and clang
    // may keep a thread-local's address across a suspension.
    std::minstd_rand order_rng_{std::random_device{}()};
    ImageShare share_;
    std::vector<std::shared_ptr<ProgressEvents>> progress_;  // those not closed yet
};

}  // namespace

asio::awaitable<void> run_job(JobContext context) {
    Runner runner(std::move(context));
    co_await runner.run();
}

void spawn_job(JobContext context) {
    auto span = obs::make_span("job", {{"rpc_id", context.job->rpc_id()}});
    auto strand = asio::make_strand(context.services->executor);
    asio::co_spawn(obs::bind_span(std::move(strand), std::move(span)), run_job(std::move(context)),
                   obs::report_fatal_on_exit());
}

}  // namespace quarn
