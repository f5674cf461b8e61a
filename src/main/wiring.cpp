#include "main/wiring.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "amqp/consumer.hpp"
#include "amqp/publisher.hpp"
#include "job/shared_images.hpp"
#include "main/names.hpp"
#include "methods/mod.hpp"
#include "methods/status.hpp"
#include "ops/metrics.hpp"
#include "ops/metrics_server.hpp"
#include "ops/page_cache.hpp"
#include "quarn_observability/log.hpp"
#include "quarn_rabbitmq/pool.hpp"
#include "quarn_sync/awaitable.hpp"
#include "runtime/blocking.hpp"
#include "transfer/spool.hpp"
#include "transfer/url.hpp"

namespace quarn {

namespace {

using sync::use_tuple;
constexpr std::string_view kSpoolLogTarget = "quarn_pellofin::job::spool";

// Takes references (the callers' values outlive the wait) and hands the pool
// a lambda of references only (the GCC 12 note in quarn_sync/awaitable.hpp).
// A shared image's file is live while the table holds its digest: its stem
// ends with "-" and the digest as a job's ends with "-" and its id.
asio::awaitable<std::uint64_t> remove_orphans(BlockingExecutor blocking, const std::string& dir,
                                              const JobRegistry* registry,
                                              const SharedImages* shares) {
    const std::function<std::set<std::string>()> active = [registry, shares] {
        std::set<std::string> live;
        if (registry != nullptr) live = registry->job_ids();
        if (shares != nullptr) live.merge(shares->held());
        return live;
    };
    try {
        const std::uint64_t removed = co_await run_blocking(
            blocking, [&dir, &active] { return cleanup_orphans(dir, active); });
        metrics().cleanup_removed.add(removed);
        co_return removed;
    } catch (const std::system_error& e) {
        // No thread for blocking calls now: this pass is skipped.
        QP_WARN(kSpoolLogTarget, "cannot read spool dir {} for cleanup: {}", dir,
                e.code().message());
    }
    co_return 0;
}

// A ticker whose first tick is consumed at start: the first pass runs one
// interval in, and ticks that fell due during a long pass follow at once.
asio::awaitable<void> run_periodic_cleanup(BlockingExecutor blocking, std::string dir,
                                           Millis interval,
                                           std::shared_ptr<const JobRegistry> registry,
                                           std::shared_ptr<const SharedImages> shares) {
    // The timer's clock counts signed nanoseconds; a longer period means never.
    constexpr Millis kLongest{std::chrono::hours(24 * 365 * 100) / std::chrono::milliseconds(1)};
    const std::chrono::milliseconds step(std::min(interval, kLongest).count());
    asio::steady_timer ticker(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    while (true) {
        next += step;
        ticker.expires_at(next);
        co_await ticker.async_wait(asio::use_awaitable);
        const std::uint64_t removed =
            co_await remove_orphans(blocking, dir, registry.get(), shares.get());
        if (removed > 0) {
            QP_INFO(kServiceLogTarget, "periodic cleanup: removed {} orphaned spool file(s)",
                    removed);
        }
    }
}

amqp::PoolSettings pool_settings(const Config& config) {
    return amqp::PoolSettings{
        .user = config.amqp_user,
        .password = config.amqp_password,
        .host = config.amqp_host,
        .vhost = config.amqp_vhost,
        .port = config.amqp_port,
        .heartbeat = kHeartbeatSeconds,
        .max_size = kPoolMaxSize,
        .limits = {},
        .tls = config.amqp_tls
                   ? std::optional<amqp::TlsSettings>(amqp::TlsSettings{config.amqp_tls_ca_file})
                   : std::nullopt,
        .endpoints = config.amqp_endpoints,
    };
}

// The metrics page: the counters as they stand, and what a scrape looks up
// (jobs by state from the registry; spool space and the process's figures
// on the blocking pool).
MetricsServer::Page metrics_page(std::shared_ptr<JobRegistry> registry, BlockingExecutor blocking,
                                 std::string spool_dir) {
    return [registry = std::move(registry), blocking,
            dir = std::move(spool_dir)]() -> asio::awaitable<std::shared_ptr<const std::string>> {
        ScrapeFacts facts;
        for (const auto& job : registry->snapshot()) {
            ++facts.jobs_by_state[static_cast<std::size_t>(job.state)];
        }
        const std::function<ScrapeFacts()> look = [&facts, &dir] {
            ScrapeFacts found = facts;
            found.spool_free_bytes = spool_free_bytes(dir);
            read_process_facts(found);
            return found;
        };
        try {
            facts = co_await run_blocking(blocking, look);
        } catch (const std::system_error&) {
            // No thread for the look-up: the counters alone still serve.
        }
        co_return std::make_shared<const std::string>(render_metrics(metrics(), facts));
    };
}

// Built at most once a second: with thousands of jobs each build is work
// in proportion, and clients polling in a loop must not take it from the
// jobs.
MetricsServer::Page jobs_page(std::shared_ptr<const JobRegistry> registry) {
    constexpr auto kRebuiltAfter = std::chrono::seconds(1);
    auto cache = std::make_shared<PageCache>(
        [registry = std::move(registry)]() -> asio::awaitable<std::string> {
            co_return status_data(*registry).dump();
        },
        kRebuiltAfter);
    return [cache]() -> asio::awaitable<PageCache::Page> {
        co_return co_await cache->get();
    };
}

// One for all downloads or all streams, so that the limit holds across them.
std::shared_ptr<sync::Pacer> pace_of(std::uint64_t bytes_per_second) {
    if (bytes_per_second == 0) return nullptr;
    return std::make_shared<sync::Pacer>(bytes_per_second);
}

// The images the last run kept in the spool, within the cache's budget; none
// without a cache, or with no thread to look.
asio::awaitable<std::vector<CachedImage>> kept_images(BlockingExecutor blocking,
                                                      const Config& config) {
    if (config.spool_cache_bytes == 0) co_return std::vector<CachedImage>{};
    const std::filesystem::path dir = config.spool_dir;
    const std::uint64_t budget = config.spool_cache_bytes;
    try {
        // References only (the GCC 12 note in quarn_sync/awaitable.hpp).
        auto kept = co_await run_blocking(
            blocking, [&dir, &budget] { return SharedImages::find_cached(dir, budget); });
        if (!kept.empty()) {
            QP_INFO(kSpoolLogTarget, "image cache: kept {} image(s) from the last run",
                    kept.size());
        }
        co_return kept;
    } catch (const std::system_error& e) {
        QP_WARN(kSpoolLogTarget, "cannot read spool dir {} for cached images: {}", config.spool_dir,
                e.code().message());
    }
    co_return std::vector<CachedImage>{};
}

// Shared by every job, so that the limit holds across them.
std::shared_ptr<sync::Gate> per_host_gate(const Config& config) {
    // Zero yields no gate at all, not a gate with zero places.
    if (config.fetch_max_per_host == 0) return nullptr;
    return std::make_shared<sync::Gate>(static_cast<std::size_t>(config.fetch_max_per_host));
}

}  // namespace

asio::awaitable<std::expected<Components, StartupFailure>> start_components(const Config& config,
                                                                            Runtime& runtime) {
    const BlockingExecutor blocking = runtime.blocking();
    const Spool spool{config.spool_dir, config.spool_free_gap};
    const DownloadOptions download_options{.stall_timeout = config.download_stall_timeout,
                                           .min_rate = config.download_min_rate,
                                           .ca_bundle = config.fetch_ca,
                                           .proxies = config.proxies,
                                           .retries = config.fetch_retries,
                                           .per_host = per_host_gate(config),
                                           .pace = pace_of(config.fetch_rate_limit),
                                           .counted = &metrics().bytes_downloaded};
    auto kept = co_await kept_images(blocking, config);
    auto images = SharedImages::create({.spool = spool,
                                        .executor = runtime.executor(),
                                        .blocking = blocking,
                                        .download = download_options,
                                        .by_digest = config.spool_share,
                                        .cache_bytes = config.spool_cache_bytes,
                                        .cached = std::move(kept)});
    // The images kept from the last run are live to the clean-up.
    const std::uint64_t removed =
        co_await remove_orphans(blocking, config.spool_dir, nullptr, images.get());
    if (removed > 0) {
        QP_INFO(kServiceLogTarget, "startup cleanup: removed {} orphaned spool file(s)", removed);
    }

    // The pool key follows the virtual host.
    if (auto added = amqp::add_pool(config.amqp_vhost, pool_settings(config)); !added) {
        QP_ERROR(kServiceLogTarget, "failed to create the AMQP connection pool: {}", added.error());
        co_return std::unexpected(StartupFailure{});
    }

    auto registry = std::make_shared<JobRegistry>();
    std::optional<MetricsServer> metrics_server;
    if (config.metrics_listen) {
        const auto& at = *config.metrics_listen;
        auto started =
            MetricsServer::start(runtime.executor(), at,
                                 {.metrics = metrics_page(registry, blocking, config.spool_dir),
                                  .jobs = jobs_page(registry)},
                                 [] { return metrics().health(); });
        if (!started) {
            QP_ERROR(kServiceLogTarget, "cannot listen for metrics on {}: {}",
                     at.address.find(':') == std::string::npos
                         ? fmt::format("{}:{}", at.address, at.port)
                         : fmt::format("[{}]:{}", at.address, at.port),
                     started.error());
            co_return std::unexpected(StartupFailure{});
        }
        QP_INFO(kServiceLogTarget, "serving metrics on {}:{}", at.address, at.port);
        metrics_server = std::move(*started);
    }
    auto [events, queued] = make_publish_queue();
    PublisherOptions publisher_options;
    // A request is acknowledged only once its response is confirmed, and an
    // event held is one the broker confirmed it did not take.
    publisher_options.confirm_all = config.amqp_endpoints.size() > 1 || config.at_least_once;
    if (config.at_least_once) {
        publisher_options.hold = config.event_backlog;
        publisher_options.persistent = true;
    }
    // Every response confirmed: on one channel kept for it, not one each.
    if (publisher_options.confirm_all) {
        publisher_options.lane = std::make_shared<ConfirmLane>(config.amqp_vhost);
    }
    publisher_options.pool_key = config.amqp_vhost;
    publisher_options.routing_key = config.event_queue;
    Task publisher =
        Task::start(runtime.executor(), run_publisher(std::move(queued), publisher_options));

    // The consumer's handler holds the first sending end of the queue, and
    // each job a share of it; it goes when the consumer is aborted and the
    // last job has ended.
    RequestContext context{
        .jobs = std::make_shared<const JobServices>(JobServices{
            .registry = registry,
            .publish = std::move(events),
            .spool = spool,
            .executor = runtime.executor(),
            .blocking = blocking,
            .stream_options = StreamOptions{.pace = pace_of(config.stream_rate_limit),
                                            .counted = &metrics().bytes_streamed,
                                            .durations = &metrics().stream_seconds},
            .images = images,
            .progress_interval = config.progress_interval,
        }),
        .publisher = publisher_options,
        .answers = config.at_least_once
                       ? std::make_shared<Answers>(
                             AnswerLimits{.keep = config.answers_keep,
                                          .most = static_cast<std::size_t>(config.answers_most)})
                       : nullptr,
    };
    if (!config.proxies.empty()) {
        // A proxy's URL may carry its password.
        QP_INFO(kServiceLogTarget, "image downloads through proxies: http={}, https={}, except={}",
                redact_proxy(config.proxies.http), redact_proxy(config.proxies.https),
                config.proxies.bypass);
    }
    RequestHandler handle = [context = std::move(context)](Request request) {
        spawn_request(std::move(request), context);
    };
    ConsumerOptions consumer_options;
    consumer_options.pool_key = config.amqp_vhost;
    consumer_options.vhost = config.amqp_vhost;
    consumer_options.queue = config.dispatch_queue;
    consumer_options.event_queue = config.event_queue;
    consumer_options.nodes = config.amqp_endpoints.size();
    if (config.amqp_endpoints.size() > 1) consumer_options.backoff_jitter = 0.2;
    if (config.at_least_once) consumer_options.prefetch = config.dispatch_prefetch;
    consumer_options.warn_deliveries = config.warn_deliveries;
    Task consumer =
        Task::start(runtime.executor(), run_dispatch_consumer(std::move(handle), consumer_options));

    std::optional<Task> cleanup;
    if (config.spool_cleanup_interval.count() == 0) {
        QP_DEBUG(kServiceLogTarget, "periodic cleanup off");
    } else {
        QP_DEBUG(kServiceLogTarget, "periodic cleanup every {} ms",
                 config.spool_cleanup_interval.count());
        cleanup = Task::start(
            runtime.executor(),
            run_periodic_cleanup(runtime.blocking(), config.spool_dir,
                                 config.spool_cleanup_interval, registry, std::move(images)));
    }
    co_return Components{std::move(registry), std::move(publisher), std::move(consumer),
                         std::move(cleanup), std::move(metrics_server)};
}

// The order matters: with the consumer still active, a message arriving after cancel_all could
// start a job that nobody cancels. The publisher is left for last so that the final events of
// cancelled jobs can still go out.
asio::awaitable<void> shutdown_components(Components& components) {
    if (components.metrics) components.metrics->stop();
    components.consumer.abort();
    if (components.cleanup) components.cleanup->abort();

    components.registry->cancel_all();

    // The job count is checked every 100 ms for up to 30 s. The publisher then gets up to 30 s of
    // its own, so these two waits together take about a minute at worst.
    const auto deadline = std::chrono::steady_clock::now() + kDrainDeadline;
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (components.registry->job_count() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            QP_WARN(kServiceLogTarget, "shutdown drain timed out; some terminals may be lost");
            break;
        }
        poll.expires_after(kDrainPoll);
        co_await poll.async_wait(use_tuple);
    }

    // Ended, failed or timed out: shutdown goes on alike.
    static_cast<void>(co_await components.publisher.wait_for(kPublisherWait));
}

}  // namespace quarn
