/*
 * Gathers the process's own figures from the operating system and writes the text page a
 * Prometheus scraper reads. The two halves meet in ScrapeFacts: read_process_facts fills the
 * process fields, the caller supplies jobs_by_state and spool_free_bytes, and render_metrics only
 * reads the result beside the service's running counters. A caller therefore has to fill the facts
 * before rendering. A figure that could not be had stays an empty optional, and its series is then
 * left off the page.
 */
#include "ops/metrics.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#include <sys/user.h>
#endif

#include "quarn_observability/log.hpp"
#include "quarn_rabbitmq/connection.hpp"

namespace quarn {

namespace {

// Joins whole seconds and microseconds: 2 s and 500000 us give 2.5.
double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Descriptors in use, counted by asking poll about each one up to the soft
// limit (capped): portable, and it opens nothing.
std::optional<std::uint64_t> count_descriptors() {
#if defined(__FreeBSD__)
    // The last element, 0, stands for the calling process. The kernel gives the count directly
    // here, so no table has to be polled.
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_NFDS, 0};
    int count = 0;
    std::size_t size = sizeof count;
    // A failed sysctl is not final: control falls through to the poll count below.
    if (::sysctl(mib, 4, &count, &size, nullptr, 0) == 0) return static_cast<std::uint64_t>(count);
#endif
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    // Polls no more entries than the soft limit, since poll refuses a longer array with EINVAL. A
    // limit of 1024 gives 1024 entries, numbers 0 to 1023; an unlimited one, or 1000000, gives
    // 65536. Open descriptors numbered at or above the cap are not counted.
    const auto top = static_cast<std::size_t>(
        std::min<rlim_t>(limit.rlim_cur == RLIM_INFINITY ? 65536 : limit.rlim_cur, 65536));
    std::vector<pollfd> fds(top);
    // No events are asked for, because poll reports POLLNVAL for a closed number regardless of the
    // events field.
    for (std::size_t i = 0; i < top; ++i) fds[i] = pollfd{static_cast<int>(i), 0, 0};
    // A timeout of 0 makes poll return at once, so a scrape is not held up waiting for activity.
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), 0) < 0) return std::nullopt;
    // Whatever was not flagged as invalid is open, also when it has an error or hang-up pending.
    // With 1024 entries and 1004 flagged, the answer is 20.
    return static_cast<std::uint64_t>(
        std::ranges::count_if(fds, [](const pollfd& p) { return (p.revents & POLLNVAL) == 0; }));
}

}  // namespace

// Fields whose system call fails keep the value they came with, so pass a fresh ScrapeFacts to
// have them empty rather than stale. The job and spool fields are not touched.
void read_process_facts(ScrapeFacts& facts) {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
        // CPU time is user plus system: 2.5 s and 0.25 s give 2.75.
        facts.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
        facts.max_resident_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // KiB
    }
#if defined(__FreeBSD__)
    kinfo_proc info{};
    std::size_t size = sizeof info;
    // Asks for this process alone by its pid, so a single kinfo_proc is room enough.
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, ::getpid()};
    if (::sysctl(mib, 4, &info, &size, nullptr, 0) == 0) {
        // ki_rssize counts pages, not bytes: 1000 pages of 4096 bytes give 4096000. Both factors
        // are widened first so the product is formed in 64 bits.
        facts.resident_bytes = static_cast<std::uint64_t>(info.ki_rssize) *
                               static_cast<std::uint64_t>(::getpagesize());
    }
#endif
    // Assigned in any case: a failed count clears an earlier figure.
    facts.open_descriptors = count_descriptors();
}

// Each family call gives the type and help text for the samples that follow it, so the two must
// stay together and use the same name, and a family must not be opened twice. Names and labels are
// what dashboards and alerts query, so renaming one breaks them. The values are read one after
// another as the page grows, not as one snapshot, so related counters can differ by what happened
// in between.
std::string render_metrics(const ServiceMetrics& m, const ScrapeFacts& facts) {
    obs::Exposition page;
    // The Prometheus convention: a constant 1 whose label says what runs.
    page.family("quarn_build_info", "gauge", "The daemon's release, as a label; always 1.");
    page.sample("quarn_build_info", {{"version", QP_VERSION}}, std::uint64_t{1});
    page.family("quarn_jobs_started_total", "counter", "Jobs accepted by image-fetch.");
    page.sample("quarn_jobs_started_total", {}, m.jobs_started.value());

    page.family("quarn_jobs_ended_total", "counter",
                "Jobs that reached a terminal state, by state and reason.");
    // jobs_ended is a flat table with one row per terminal state and kEndReasons columns. Column 0
    // means no reason and belongs to the first state alone; the other states use the columns from
    // 1 on. The remaining slots are skipped, so a count put there would not show. Pairs that have
    // not occurred yet are still written, as 0, which lets a rate be taken from their first
    // increase.
    for (std::size_t s = 0; s < kTerminalStates; ++s) {
        for (std::size_t r = 0; r < kEndReasons; ++r) {
            if (s == 0 && r != 0) continue;  // completed has no reason
            if (s != 0 && r == 0) continue;
            // Columns are shifted by one against FailureKind: column 1 is the kind with value 0,
            // column 2 the one with value 1. Testing r for 0 first also keeps r - 1 from wrapping
            // around.
            const std::string_view reason =
                r == 0 ? std::string_view("none")
                       : failure_kind_name(static_cast<FailureKind>(r - 1));
            page.sample("quarn_jobs_ended_total",
                        {{"state", job_state_name(kTerminalStateOrder[s])}, {"reason", reason}},
                        m.jobs_ended[s * kEndReasons + r].value());
        }
    }

    page.family("quarn_jobs_active", "gauge", "Jobs held by the daemon, by state.");
    // The index is the JobState value itself, so this relies on the states being numbered from 0
    // without gaps. States with no jobs are written as 0.
    for (std::size_t s = 0; s < facts.jobs_by_state.size(); ++s) {
        page.sample("quarn_jobs_active", {{"state", job_state_name(static_cast<JobState>(s))}},
                    facts.jobs_by_state[s]);
    }

    page.family("quarn_downloaded_bytes_total", "counter",
                "Image bytes received from HTTP(S) servers.");
    page.sample("quarn_downloaded_bytes_total", {}, m.bytes_downloaded.value());
    page.family("quarn_download_retries_total", "counter",
                "Image requests made again after a broken connection, a stall or a 5xx.");
    page.sample("quarn_download_retries_total", {}, m.download_retries.value());
    page.family("quarn_download_joins_total", "counter",
                "Image fetches served by a download or file another job already had "
                "(SPOOL_SHARE).");
    page.sample("quarn_download_joins_total", {}, m.download_joins.value());
    page.family("quarn_image_cache_hits_total", "counter",
                "Image fetches served by a verified image kept in the spool (SPOOL_CACHE_BYTES).");
    page.sample("quarn_image_cache_hits_total", {}, m.image_cache_hits.value());
    page.family("quarn_image_cache_misses_total", "counter",
                "Image fetches that found no kept image whole and downloaded it "
                "(SPOOL_CACHE_BYTES).");
    page.sample("quarn_image_cache_misses_total", {}, m.image_cache_misses.value());
    page.family("quarn_image_cache_evictions_total", "counter",
                "Kept images removed, the least recently used first, for the cache's budget or "
                "for a download's room.");
    page.sample("quarn_image_cache_evictions_total", {}, m.image_cache_evictions.value());
    // A gauge, since it falls when images are removed or taken up again; by Prometheus convention
    // only counters carry the _total suffix.
    page.family("quarn_image_cache_bytes", "gauge",
                "Bytes the verified images kept in the spool with no job holding them take.");
    page.sample("quarn_image_cache_bytes", {}, m.image_cache_bytes.value());
    page.family("quarn_downloads_waiting", "gauge",
                "Downloads waiting for a place at their image host (FETCH_MAX_PER_HOST).");
    page.sample("quarn_downloads_waiting", {}, m.downloads_waiting.value());
    page.family("quarn_streamed_bytes_total", "counter", "Image bytes written to storage pools.");
    page.sample("quarn_streamed_bytes_total", {}, m.bytes_streamed.value());

    page.family("quarn_download_duration_seconds", "histogram",
                "Time from the first request to a verified image, per finished download.");
    page.histogram("quarn_download_duration_seconds", {}, m.download_seconds);
    page.family("quarn_stream_duration_seconds", "histogram",
                "Time of one stream to a pool, per finished stream.");
    page.histogram("quarn_stream_duration_seconds", {}, m.stream_seconds);

    page.family("quarn_pool_results_total", "counter", "Streams to pools that ended, by state.");
    // Slot 0 holds the streams that were done and slot 1 the failed ones; code that counts them
    // has to keep to that order.
    page.sample("quarn_pool_results_total", {{"state", "done"}}, m.pool_results[0].value());
    page.sample("quarn_pool_results_total", {{"state", "failed"}}, m.pool_results[1].value());

    page.family("quarn_pool_confirmations_total", "counter",
                "Streams to targets that ask for a confirmation, by the pool's answer: "
                "unconfirmed when it closed without one or let the deadline pass.");
    // Starts at 1, so the Confirmation with value 0 gets no sample and its slot is not reported.
    for (std::size_t c = 1; c < kConfirmations; ++c) {
        page.sample("quarn_pool_confirmations_total",
                    {{"outcome", confirmation_name(static_cast<Confirmation>(c))}},
                    m.pool_confirmations[c].value());
    }

    page.family("quarn_requests_total", "counter",
                "JSON-RPC requests handled, by method and outcome.");
    // Two slots per method, ok first and error second: the method with value 3 has slots 6 and 7.
    // Both outcomes are written even at 0, so an error share can be computed before the first
    // error.
    for (std::size_t i = 0; i < kRpcMethods; ++i) {
        page.sample("quarn_requests_total",
                    {{"method", rpc_method_name(static_cast<RpcMethod>(i))}, {"outcome", "ok"}},
                    m.requests[i * 2].value());
        page.sample("quarn_requests_total",
                    {{"method", rpc_method_name(static_cast<RpcMethod>(i))}, {"outcome", "error"}},
                    m.requests[i * 2 + 1].value());
    }
    page.family("quarn_request_duration_seconds", "histogram",
                "Time from a request's delivery to its response being handed to the publisher.");
    page.histogram("quarn_request_duration_seconds", {}, m.request_seconds);

    page.family("quarn_publish_attempts_total", "counter",
                "Attempts to publish a response or an event, by kind and outcome.");
    // Paired like the requests: kind k has its successes at k * 2 and its failures at k * 2 + 1.
    // These count attempts, so one message tried three times can add three.
    for (std::size_t k = 0; k < kPublishKinds; ++k) {
        const std::string_view kind = publish_kind_name(static_cast<PublishKind>(k));
        page.sample("quarn_publish_attempts_total", {{"kind", kind}, {"outcome", "ok"}},
                    m.publish_attempts[k * 2].value());
        page.sample("quarn_publish_attempts_total", {{"kind", kind}, {"outcome", "failed"}},
                    m.publish_attempts[k * 2 + 1].value());
    }
    page.family("quarn_publishes_given_up_total", "counter",
                "Responses and events given up after every attempt failed.");
    page.sample("quarn_publishes_given_up_total", {}, m.publishes_given_up.value());
    page.family("quarn_requests_answered_again_total", "counter",
                "Requests whose id was handled already, answered with the first response "
                "(AMQP_DELIVERY=at-least-once).");
    page.sample("quarn_requests_answered_again_total", {}, m.requests_answered_again.value());
    page.family("quarn_events_waiting", "gauge",
                "Events held until a broker node takes them (AMQP_DELIVERY=at-least-once).");
    page.sample("quarn_events_waiting", {}, m.events_waiting.value());
    page.family("quarn_events_dropped_total", "counter",
                "Events dropped from a full hold (EVENT_BACKLOG).");
    page.sample("quarn_events_dropped_total", {}, m.events_dropped.value());

    page.family("quarn_broker_connections", "gauge", "Broker connections open.");
    page.sample("quarn_broker_connections", {},
                static_cast<std::int64_t>(amqp::open_connections()));
    page.family("quarn_consumer_reconnects_total", "counter",
                "Times the dispatch consumer started again after an error.");
    page.sample("quarn_consumer_reconnects_total", {}, m.consumer_reconnects.value());
    page.family("quarn_consuming", "gauge", "1 while the dispatch consumer is consuming.");
    page.sample("quarn_consuming", {}, std::uint64_t{m.is_consuming() ? 1u : 0u});
    page.family("quarn_broker_connected", "gauge",
                "1 for the broker node the dispatch consumer consumes from.");
    // The node is fetched once into a local, so the emptiness test and the label see the same name
    // even if the consumer moves meanwhile. With no node the family stands without a sample,
    // rather than with an empty label.
    if (const std::string node = m.consuming_from(); !node.empty()) {
        page.sample("quarn_broker_connected", {{"node", node}}, std::uint64_t{1});
    }

    page.family("quarn_log_lines_dropped_total", "counter", "Log lines that could not be written.");
    page.sample("quarn_log_lines_dropped_total", {}, obs::dropped_log_lines());

    // Left out when unknown: a 0 here would read as a full disk and could set off an alert.
    if (facts.spool_free_bytes) {
        page.family("quarn_spool_free_bytes", "gauge",
                    "Bytes available to the service on the spool's file system.");
        page.sample("quarn_spool_free_bytes", {}, *facts.spool_free_bytes);
    }
    page.family("quarn_spool_cleanup_removed_files_total", "counter",
                "Orphaned spool files removed by the clean-up.");
    page.sample("quarn_spool_cleanup_removed_files_total", {}, m.cleanup_removed.value());

    // The process_ names without the service's prefix follow the Prometheus client libraries, so
    // ready-made dashboards find them. cpu_seconds is not optional, so this series is written on
    // every page.
    page.family("process_cpu_seconds_total", "counter", "User and system CPU time of the process.");
    page.sample("process_cpu_seconds_total", {}, facts.cpu_seconds);
    // read_process_facts fills this on FreeBSD only; elsewhere the series is missing unless the
    // caller set it.
    if (facts.resident_bytes) {
        page.family("process_resident_memory_bytes", "gauge", "Resident memory of the process.");
        page.sample("process_resident_memory_bytes", {}, *facts.resident_bytes);
    }
    if (facts.max_resident_bytes) {
        page.family("process_max_resident_memory_bytes", "gauge",
                    "Largest resident memory of the process so far.");
        page.sample("process_max_resident_memory_bytes", {}, *facts.max_resident_bytes);
    }
    // Missing when the descriptors could not be counted, so a gap in this series means no reading,
    // not zero descriptors.
    if (facts.open_descriptors) {
        page.family("process_open_fds", "gauge", "Open file descriptors of the process.");
        page.sample("process_open_fds", {}, *facts.open_descriptors);
    }
    return page.text();
}

}  // namespace quarn
