#pragma once
// Service settings, read once from the environment at start-up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "main/names.hpp"
#include "ops/listen_address.hpp"
#include "quarn_observability/settings.hpp"
#include "quarn_rabbitmq/endpoints.hpp"
#include "transfer/proxy.hpp"
#include "transfer/trust.hpp"

namespace quarn {

/// Milliseconds as an unsigned 64-bit count, so every configurable value fits.
using Millis = std::chrono::duration<std::uint64_t, std::milli>;

struct ConfigError;

struct Config {
    static constexpr std::string_view kDefaultSpoolDir = "/var/db/quarn/spool";
    static constexpr std::uint64_t kDefaultSpoolFreeGap = 10737418240;  // 10 GiB
    static constexpr Millis kDefaultCleanupInterval{60000};
    static constexpr std::chrono::seconds kDefaultStallTimeout{300};
    static constexpr std::uint64_t kDefaultMinRate = 1024;

    /// As set: one node or a list of them.
    std::string amqp_host;
    std::uint16_t amqp_port = 0;
    /// The nodes of `amqp_host`, each with its port.
    std::vector<amqp::Endpoint> amqp_endpoints;
    std::string amqp_user;
    std::string amqp_password;
    /// Several daemons share a broker cluster through a virtual host or a
    /// queue pair of their own.
    std::string amqp_vhost{kDefaultVhost};
    std::string dispatch_queue{kDefaultDispatchQueue};
    std::string event_queue{kDefaultEventQueue};
    /// TLS to the broker, verified always: against the CA file when one is
    /// named, the system's store otherwise.
    bool amqp_tls = false;
    std::string amqp_tls_ca_file;
    std::string spool_dir{kDefaultSpoolDir};
    std::uint64_t spool_free_gap = kDefaultSpoolFreeGap;
    /// Bytes verified images may go on taking in the spool once no job
    /// holds them (SPOOL_CACHE_BYTES; shared images only); 0: none kept.
    std::uint64_t spool_cache_bytes = 0;
    Millis spool_cleanup_interval = kDefaultCleanupInterval;  // zero: no periodic clean-up
    /// Jobs whose images have one digest share one download and one file.
    bool spool_share = false;
    /// A download that receives less than a byte per second for this long
    /// fails; zero turns the limit off.
    std::chrono::seconds download_stall_timeout = kDefaultStallTimeout;
    /// The least a download must average over the stall time, in bytes per
    /// second; zero: only a download that receives nothing stalls.
    std::uint64_t download_min_rate = kDefaultMinRate;
    /// How many times a download that broke off, stalled or met a 5xx is
    /// asked again for the bytes it lacks; zero: never.
    unsigned fetch_retries = 0;
    /// Downloads from one image host and port at once; zero: no limit.
    std::uint64_t fetch_max_per_host = 0;
    /// Bytes per second for all downloads together, and for all streams
    /// together; zero: no limit.
    std::uint64_t fetch_rate_limit = 0;
    std::uint64_t stream_rate_limit = 0;
    /// Seconds between two progress events of one download or one stream;
    /// zero: none.
    std::chrono::seconds progress_interval{0};
    /// A PEM bundle trusted for image servers beside the system's store,
    /// and its certificates, read here once.
    std::string fetch_ca_file;
    CaBundle fetch_ca;
    /// From http_proxy, https_proxy, all_proxy and no_proxy, each in either
    /// case, the lower one first.
    ProxySettings proxies;
    /// Where the metrics and health listener binds; none when unset.
    std::optional<ListenAddress> metrics_listen;
    /// AMQP_DELIVERY=at-least-once: requests acknowledged once answered,
    /// answers kept by request id, events held until the broker takes them.
    /// The settings below count only then.
    bool at_least_once = false;
    /// Unacknowledged requests on the consumer at most, 1 to 65535.
    std::uint16_t dispatch_prefetch = 64;
    /// How long, and how many, answers are kept for a request delivered again.
    std::chrono::seconds answers_keep{900};
    std::uint64_t answers_most = 10000;
    /// Events held at most while no broker node takes them.
    std::uint64_t event_backlog = 10000;
    /// A request delivered more than this many times is logged at WARN.
    std::uint64_t warn_deliveries = 3;

    /// Reads the variables in order and stops at the first failing required one.
    static std::expected<Config, ConfigError> from_env();
    static std::expected<Config, ConfigError> from_env(const obs::EnvLookup& env);
};

struct ConfigError {
    enum class Kind {
        MissingEnv,  // a required variable is absent, or a text variable not valid UTF-8
        Parse,       // AMQP_PORT, AMQP_TLS, SPOOL_SHARE or METRICS_LISTEN is present but unparsable
        Invalid,     // settings that parse but cannot work (a CA file without TLS, unreadable)
    };
    Kind kind;
    std::string text;  // "Missing env var AMQP_HOST", "Failed to parse env var AMQP_PORT"

    static ConfigError missing_env(std::string_view name);
    static ConfigError parse(std::string_view name);
    static ConfigError invalid(std::string text);

    /// "Missing env var: {text}", "Parse error: {text}" or "Invalid setting: {text}".
    std::string to_string() const;
};

/// Stores the process's configuration; false if one was stored already.
bool set_global_config(Config config);

/// The stored configuration, or null before start-up stored it.
const Config* global_config() noexcept;

}  // namespace quarn
