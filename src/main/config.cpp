#include "main/config.hpp"

#include "quarn_rabbitmq/endpoints.hpp"
#include "quarn_rabbitmq/tls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <limits>
#include <mutex>

namespace quarn {

namespace {

using obs::EnvLookup;
using obs::parse_decimal;
using obs::utf8_env;

std::expected<std::string, ConfigError> required_text(const EnvLookup& env, std::string_view name) {
    if (auto value = utf8_env(env, name)) return std::move(*value);
    return std::unexpected(ConfigError::missing_env(name));
}

std::expected<std::uint16_t, ConfigError> required_port(const EnvLookup& env,
                                                        std::string_view name) {
    const auto value = utf8_env(env, name);
    if (!value) return std::unexpected(ConfigError::missing_env(name));
    if (auto port = parse_decimal<std::uint16_t>(*value)) return *port;
    return std::unexpected(ConfigError::parse(name));
}

// Absent: the default; present: held to the rules of the required texts.
std::expected<std::string, ConfigError> optional_text(const EnvLookup& env, std::string_view name,
                                                      std::string_view fallback) {
    if (!env(name)) return std::string(fallback);
    return required_text(env, name);
}

std::uint64_t optional_u64(const EnvLookup& env, std::string_view name, std::uint64_t fallback) {
    const auto value = utf8_env(env, name);
    return value ? parse_decimal<std::uint64_t>(*value).value_or(fallback) : fallback;
}

// The first of `names` that is set and not empty, and its value; libcurl
// reads the same variables, but http_proxy in lower case only.
std::pair<std::string_view, std::string> first_set(const EnvLookup& env,
                                                   std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) {
        if (auto value = utf8_env(env, name); value && !value->empty()) {
            return {name, std::move(*value)};
        }
    }
    return {};
}

// A proxy libcurl would refuse fails every download through it, and no
// retry mends that: refused here, named by its variable, never quoted.
std::expected<ProxySettings, ConfigError> proxies_from(const EnvLookup& env) {
    const auto checked = [&env](std::initializer_list<std::string_view> names)
        -> std::expected<std::string, ConfigError> {
        auto [name, value] = first_set(env, names);
        if (value.empty()) return value;
        if (auto usable = check_proxy(value); !usable) {
            return std::unexpected(
                ConfigError::invalid(fmt::format("{}: {}", name, usable.error())));
        }
        return value;
    };
    auto http = checked({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    if (!http) return std::unexpected(http.error());
    auto https = checked({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    if (!https) return std::unexpected(https.error());
    return ProxySettings{.http = std::move(*http),
                         .https = std::move(*https),
                         .bypass = first_set(env, {"no_proxy", "NO_PROXY"}).second};
}

// "1" on, "0" or unset off; anything else is a mistake, not a default.
std::expected<bool, ConfigError> optional_switch(const EnvLookup& env, const char* name) {
    if (!env(name)) return false;
    const auto text = utf8_env(env, name);
    if (!text || (*text != "0" && *text != "1")) return std::unexpected(ConfigError::parse(name));
    return *text == "1";
}

// About a century: past any transfer, and within every clock's range.
constexpr std::uint64_t kLongestStall = 100ull * 365 * 24 * 3600;

// AMQP_DELIVERY and the settings that count only with at-least-once.
std::expected<void, ConfigError> delivery_from(const EnvLookup& env, Config& config) {
    auto mode = optional_text(env, "AMQP_DELIVERY", "at-most-once");
    if (!mode || (*mode != "at-most-once" && *mode != "at-least-once")) {
        return std::unexpected(ConfigError::parse("AMQP_DELIVERY"));
    }
    config.at_least_once = *mode == "at-least-once";
    // Zero would be no limit at all, and the broker's field is 16 bits.
    config.dispatch_prefetch = static_cast<std::uint16_t>(
        std::clamp<std::uint64_t>(optional_u64(env, "DISPATCH_PREFETCH", 64), 1, 65535));
    config.answers_keep = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(optional_u64(env, "DISPATCH_ANSWERS_KEEP", 900), kLongestStall)));
    config.answers_most = optional_u64(env, "DISPATCH_ANSWERS_MAX", 10000);
    config.event_backlog = std::max<std::uint64_t>(1, optional_u64(env, "EVENT_BACKLOG", 10000));
    config.warn_deliveries = optional_u64(env, "DISPATCH_WARN_DELIVERIES", 3);
    return {};
}

}  // namespace

ConfigError ConfigError::missing_env(std::string_view name) {
    return {Kind::MissingEnv, fmt::format("Missing env var {}", name)};
}

ConfigError ConfigError::parse(std::string_view name) {
    return {Kind::Parse, fmt::format("Failed to parse env var {}", name)};
}

ConfigError ConfigError::invalid(std::string text) {
    return {Kind::Invalid, std::move(text)};
}

std::string ConfigError::to_string() const {
    switch (kind) {
        case Kind::MissingEnv:
            return fmt::format("Missing env var: {}", text);
        case Kind::Parse:
            return fmt::format("Parse error: {}", text);
        case Kind::Invalid:
            return fmt::format("Invalid setting: {}", text);
    }
    return text;
}

std::expected<Config, ConfigError> Config::from_env() {
    return from_env(obs::process_env());
}

std::expected<Config, ConfigError> Config::from_env(const EnvLookup& env) {
    Config config;
    auto host = required_text(env, "AMQP_HOST");
    if (!host) return std::unexpected(host.error());
    config.amqp_host = std::move(*host);

    const auto port = required_port(env, "AMQP_PORT");
    if (!port) return std::unexpected(port.error());
    config.amqp_port = *port;
    // One node or several, each with AMQP_PORT unless it names its own. An
    // empty host is a value like any text, as it always was.
    if (config.amqp_host.empty()) {
        config.amqp_endpoints = {amqp::Endpoint{config.amqp_host, config.amqp_port}};
    } else {
        auto endpoints = amqp::parse_endpoints(config.amqp_host, config.amqp_port);
        if (!endpoints) return std::unexpected(ConfigError::parse("AMQP_HOST"));
        config.amqp_endpoints = std::move(*endpoints);
    }

    auto user = required_text(env, "AMQP_USER");
    if (!user) return std::unexpected(user.error());
    config.amqp_user = std::move(*user);

    auto password = required_text(env, "AMQP_PASSWORD");
    if (!password) return std::unexpected(password.error());
    config.amqp_password = std::move(*password);

    for (auto [name, field] : {std::pair{"AMQP_VHOST", &config.amqp_vhost},
                               std::pair{"DISPATCH_QUEUE", &config.dispatch_queue},
                               std::pair{"EVENT_QUEUE", &config.event_queue}}) {
        auto value = optional_text(env, name, *field);
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }

    // "1" turns TLS on, "0" (or nothing) leaves it off; anything else is a
    // mistake that must not fall back to plain text.
    const auto tls = optional_switch(env, "AMQP_TLS");
    if (!tls) return std::unexpected(tls.error());
    config.amqp_tls = *tls;
    auto ca_file = optional_text(env, "AMQP_TLS_CA_FILE", "");
    if (!ca_file) return std::unexpected(ca_file.error());
    config.amqp_tls_ca_file = std::move(*ca_file);
    // Checked now, not at each connection attempt: a CA file meant for TLS
    // must not silently leave the password in clear, and one that cannot be
    // read would only retry for ever.
    if (!config.amqp_tls_ca_file.empty()) {
        if (!config.amqp_tls) {
            return std::unexpected(
                ConfigError::invalid("AMQP_TLS_CA_FILE is set but AMQP_TLS is not 1"));
        }
        if (auto context = amqp::make_tls_context({config.amqp_tls_ca_file}); !context) {
            return std::unexpected(ConfigError::invalid("AMQP_TLS_CA_FILE: " + context.error()));
        }
    }

    if (auto dir = utf8_env(env, "SPOOL_DIR")) config.spool_dir = std::move(*dir);
    config.spool_free_gap = optional_u64(env, "SPOOL_FREE_GAP", kDefaultSpoolFreeGap);
    const auto share = optional_switch(env, "SPOOL_SHARE");
    if (!share) return std::unexpected(share.error());
    config.spool_share = *share;
    config.spool_cache_bytes = optional_u64(env, "SPOOL_CACHE_BYTES", 0);
    if (config.spool_cache_bytes > 0 && !config.spool_share) {
        return std::unexpected(ConfigError::invalid(
            "SPOOL_CACHE_BYTES: needs SPOOL_SHARE=1, since images are kept by their digest"));
    }
    config.spool_cleanup_interval =
        Millis{optional_u64(env, "SPOOL_CLEANUP_INTERVAL", kDefaultCleanupInterval.count())};
    // Seconds beyond what the clock's signed count holds mean "no limit" in
    // effect; keep them representable.
    const std::uint64_t stall = optional_u64(
        env, "DOWNLOAD_STALL_TIMEOUT", static_cast<std::uint64_t>(kDefaultStallTimeout.count()));
    config.download_stall_timeout = std::chrono::seconds(
        static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(stall, kLongestStall)));
    config.download_min_rate = optional_u64(env, "DOWNLOAD_MIN_RATE", kDefaultMinRate);
    config.fetch_retries = static_cast<unsigned>(std::min<std::uint64_t>(
        optional_u64(env, "FETCH_RETRIES", 0), std::numeric_limits<unsigned>::max()));
    config.fetch_max_per_host = optional_u64(env, "FETCH_MAX_PER_HOST", 0);
    config.fetch_rate_limit = optional_u64(env, "FETCH_RATE_LIMIT", 0);
    config.stream_rate_limit = optional_u64(env, "STREAM_RATE_LIMIT", 0);
    config.progress_interval = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(optional_u64(env, "PROGRESS_INTERVAL", 0), kLongestStall)));
    auto fetch_ca_file = optional_text(env, "FETCH_CA_FILE", "");
    if (!fetch_ca_file) return std::unexpected(fetch_ca_file.error());
    config.fetch_ca_file = std::move(*fetch_ca_file);
    // Read now and only now: a bundle that cannot be read would fail every
    // download from a private server, one job at a time, and one changed
    // under a running service must not change what it trusts.
    if (!config.fetch_ca_file.empty()) {
        auto bundle = CaBundle::read(config.fetch_ca_file);
        if (!bundle)
            return std::unexpected(ConfigError::invalid("FETCH_CA_FILE: " + bundle.error()));
        config.fetch_ca = std::move(*bundle);
    }
    auto proxies = proxies_from(env);
    if (!proxies) return std::unexpected(proxies.error());
    config.proxies = std::move(*proxies);
    // Unset or empty: no listener. Anything else must parse.
    if (env("METRICS_LISTEN")) {
        auto text = utf8_env(env, "METRICS_LISTEN");
        if (!text) return std::unexpected(ConfigError::parse("METRICS_LISTEN"));
        if (!text->empty()) {
            auto listen = parse_listen_address(*text);
            if (!listen) return std::unexpected(ConfigError::parse("METRICS_LISTEN"));
            config.metrics_listen = std::move(*listen);
        }
    }
    if (auto delivery = delivery_from(env, config); !delivery) {
        return std::unexpected(delivery.error());
    }
    return config;
}

namespace {
std::once_flag g_config_once;
std::atomic<const Config*> g_config{nullptr};
}  // namespace

bool set_global_config(Config config) {
    bool stored = false;
    std::call_once(g_config_once, [&] {
        // Lives for the rest of the process; readers hold plain references.
        g_config.store(new Config(std::move(config)), std::memory_order_release);
        stored = true;
    });
    return stored;
}

const Config* global_config() noexcept {
    return g_config.load(std::memory_order_acquire);
}

}  // namespace quarn
