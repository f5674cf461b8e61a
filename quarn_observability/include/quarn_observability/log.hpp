#pragma once
// Process-wide structured logging: levels, targets, named fields, a level
// filter, JSON-lines or text output through a non-blocking writer thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "quarn_observability/settings.hpp"

namespace quarn::obs {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

/// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level) noexcept;

enum class LogFormat : std::uint8_t { Json, Compact, Pretty };

/// A named field of a record. Text is borrowed for the duration of the call.
using FieldValue = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;
struct Field {
    std::string_view name;
    FieldValue value;
};

/// What `init_logging` reads from the environment.
struct LogSettings {
    static constexpr std::uint64_t kDefaultMaxFiles = 14;
    static constexpr std::uint64_t kDefaultBufferLines = 131072;

    LogFormat format = LogFormat::Json;
    std::string dir;
    std::uint64_t max_files = kDefaultMaxFiles;
    std::uint64_t buffer_lines = kDefaultBufferLines;
    std::string filter = "info";

    static LogSettings from_env(std::string_view service_name, const EnvLookup& env);
};

/// Name of the variable holding the filter directives, e.g. "info" or
/// "warn,quarn_pellofin::job=debug".
inline constexpr std::string_view kFilterVariable = "LOG_FILTER";

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Writer;

/// Owns the writer thread. Dropping it writes out every queued line and stops
/// the thread; records emitted afterwards are lost.
class LogGuard {
  public:
    LogGuard() = default;
    explicit LogGuard(std::shared_ptr<Writer> writer) noexcept;
    LogGuard(LogGuard&&) noexcept = default;
    LogGuard& operator=(LogGuard&& other) noexcept;
    LogGuard(const LogGuard&) = delete;
    LogGuard& operator=(const LogGuard&) = delete;
    ~LogGuard();

    /// Lines dropped so far: the queue was full or an output refused them.
    std::uint64_t dropped_lines() const noexcept;

  private:
    void release() noexcept;
    std::shared_ptr<Writer> writer_;
};

class Filter;

/// One configured logger. The process normally has exactly one, installed by
/// `init_logging`; tests build their own.
class Logger {
  public:
    struct Options {
        std::string service_name;
        LogSettings settings;
        Clock clock = [] {
            return std::chrono::system_clock::now();
        };
        int console_fd = 1;          // text formats' console output
        int fallback_fd = 2;         // JSON lines when no log file can be used
        std::optional<bool> colour;  // default: whether console_fd is a terminal
    };

    struct Built;
    static Built build(Options options);

    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    /// The least severe level any directive lets through (Error + 1: none).
    std::uint8_t gate() const noexcept { return gate_; }
    bool enabled(Level level, std::string_view target) const noexcept;

    /// Formats and hands the record over; never waits for I/O.
    void log(Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields = {},
             std::source_location location = std::source_location::current());

    /// Waits up to `timeout` for every line handed over so far to be written.
    bool flush(std::chrono::milliseconds timeout) noexcept;

    /// Lines lost so far: a full queue, or an output that refused them.
    std::uint64_t dropped_lines() const noexcept;

  private:
    struct Impl;
    explicit Logger(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::uint8_t gate_;
};

struct Logger::Built {
    std::shared_ptr<Logger> logger;
    LogGuard guard;
    std::optional<std::string> file_error;  // why the file output is unavailable
};

/// Sets up process-wide logging from the environment (see README), installs
/// the fatal-error hook and returns the guard the caller keeps until exit.
LogGuard init_logging(std::string_view service_name);

/// Same, with the environment, the clock and the console given (tests).
LogGuard init_logging(std::string_view service_name, const EnvLookup& env, Clock clock,
                      int console_fd = 1);

/// The process-wide logger, or null before `init_logging`.
Logger* global_logger() noexcept;

/// Lines the process-wide logger has lost so far (0 before `init_logging`).
std::uint64_t dropped_log_lines() noexcept;

/// Emits through the process-wide logger if the filter lets the record through.
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {},
          std::source_location location = std::source_location::current());

namespace detail {
// Least severe level the installed filter can pass; Error + 1 means nothing.
extern std::atomic<std::uint8_t> g_gate;

inline bool level_may_pass(Level level) noexcept {
    return static_cast<std::uint8_t>(level) >= g_gate.load(std::memory_order_relaxed);
}
Logger* logger_for(Level level, std::string_view target) noexcept;
}  // namespace detail

}  // namespace quarn::obs

// A record below the filter costs the inline gate check; its arguments are
// neither evaluated nor formatted.
#define QP_LOG(level, target, ...)                                                    \
    do {                                                                              \
        if (::quarn::obs::detail::level_may_pass(level)) {                            \
            if (auto* qp_logger_ = ::quarn::obs::detail::logger_for(level, target)) { \
                qp_logger_->log(level, target, ::fmt::format(__VA_ARGS__), {},        \
                                std::source_location::current());                     \
            }                                                                         \
        }                                                                             \
    } while (false)

#define QP_TRACE(target, ...) QP_LOG(::quarn::obs::Level::Trace, target, __VA_ARGS__)
#define QP_DEBUG(target, ...) QP_LOG(::quarn::obs::Level::Debug, target, __VA_ARGS__)
#define QP_INFO(target, ...) QP_LOG(::quarn::obs::Level::Info, target, __VA_ARGS__)
#define QP_WARN(target, ...) QP_LOG(::quarn::obs::Level::Warn, target, __VA_ARGS__)
#define QP_ERROR(target, ...) QP_LOG(::quarn::obs::Level::Error, target, __VA_ARGS__)
