/*
 * Builds a logger from environment settings, installs it for the process and carries records to
 * their outputs. emit() checks the level, then the installed logger's filter, and Logger::log
 * formats the record on the calling thread; file output is queued to a background Writer, while
 * the text formats also write to the console directly. The LogGuard from init_logging shares that
 * Writer, and releasing it drains the queue and stops the thread, so it has to live as long as
 * lines should reach the file.
 */
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "files.hpp"
#include "filter.hpp"
#include "format.hpp"
#include "quarn_observability/log.hpp"
#include "quarn_observability/panic.hpp"
#include "writer.hpp"

namespace quarn::obs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quarn_observability";

// The match is exact and case-sensitive; an unset or unknown value means JSON.
LogFormat parse_format(const std::optional<std::string>& value) {
    if (value == "compact") return LogFormat::Compact;
    if (value == "pretty") return LogFormat::Pretty;
    return LogFormat::Json;
}

std::uint64_t parse_count(const std::optional<std::string>& value, std::uint64_t fallback) {
    if (!value) return fallback;
    return parse_decimal<std::uint64_t>(*value).value_or(fallback);
}

// Opens the file output for `options`; on failure says why.
std::expected<std::unique_ptr<LineSink>, std::string> open_file_output(
    const Logger::Options& options) {
    const LogSettings& s = options.settings;
    std::error_code ec;
    fs::create_directories(s.dir, ec);
    // The path is checked even when create_directories reports no error, and an error code is
    // filled in so that the message has a reason to give.
    if (ec || !fs::is_directory(s.dir)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        return std::unexpected(fmt::format("{}: {}", s.dir, ec.message()));
    }
    // JSON goes to a DailyFileSink, which takes the max_files setting; the text formats append to
    // a single file named after the service, and max_files plays no part there.
    if (s.format == LogFormat::Json) {
        auto sink = DailyFileSink::open(s.dir, s.max_files, options.clock, options.fallback_fd);
        if (!sink) return std::unexpected(std::move(sink.error()));
        return std::unique_ptr<LineSink>(std::move(*sink));
    }
    auto file = open_append(fs::path(s.dir) / (options.service_name + ".log"));
    if (!file) return std::unexpected(std::move(file.error()));
    return std::unique_ptr<LineSink>(std::make_unique<AppendFileSink>(std::move(*file)));
}

}  // namespace

LogSettings LogSettings::from_env(std::string_view service_name, const EnvLookup& env) {
    LogSettings s;
    s.format = parse_format(utf8_env(env, "LOG_FORMAT"));
    s.buffer_lines = parse_count(utf8_env(env, "LOG_BUFFER_LINES"), kDefaultBufferLines);
    s.dir = utf8_env(env, "LOG_DIR").value_or(fmt::format("/var/log/{}", service_name));
    s.max_files = parse_count(utf8_env(env, "LOG_MAX_FILES"), kDefaultMaxFiles);
    // Zero files is treated as unset, whereas zero buffer lines is kept, since Writer gives a
    // capacity of 0 its own meaning.
    if (s.max_files == 0) s.max_files = kDefaultMaxFiles;
    if (auto filter = utf8_env(env, kFilterVariable)) s.filter = std::move(*filter);
    return s;
}

// State behind Logger. The writer is shared with the LogGuard, so the guard can stop it while the
// logger lives on; console_mutex keeps console lines of different threads from mixing.
struct Logger::Impl {
    Filter filter;
    LogFormat format;
    Clock clock;
    std::shared_ptr<Writer> writer;
    bool file_available;
    int console_fd;
    bool colour;
    std::mutex console_mutex;
};

// gate_ is read through the member impl_, because the parameter has been moved from by then; impl_
// therefore has to be declared before gate_.
Logger::Logger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), gate_(impl_->filter.gate()) {}

Logger::~Logger() = default;

Logger::Built Logger::build(Options options) {
    auto impl = std::make_unique<Impl>();
    // A filter that does not parse falls back to info rather than failing the build.
    impl->filter = Filter::parse(options.settings.filter).value_or(Filter::info());
    impl->format = options.settings.format;
    impl->clock = options.clock;
    impl->console_fd = options.console_fd;
    impl->colour = options.colour.value_or(::isatty(options.console_fd) == 1);

    Built built;
    auto output = open_file_output(options);
    impl->file_available = output.has_value();
    std::unique_ptr<LineSink> sink;
    if (output) {
        sink = std::move(*output);
    } else {
        // A failed open does not fail the build: JSON lines go to the fallback descriptor, and
        // text lines to a sink that discards them, as the console still gets those.
        built.file_error = std::move(output.error());
        if (impl->format == LogFormat::Json) {
            sink = std::make_unique<FdSink>(options.fallback_fd);
        } else {
            sink = std::make_unique<NullSink>();
        }
    }
    impl->writer = std::make_shared<Writer>(std::move(sink), options.settings.buffer_lines);
    built.guard = LogGuard(impl->writer);
    built.logger = std::shared_ptr<Logger>(new Logger(std::move(impl)));
    return built;
}

bool Logger::enabled(Level level, std::string_view target) const noexcept {
    return impl_->filter.enabled(level, target);
}

void Logger::log(Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields, std::source_location location) {
    // Time, span and thread id are taken here, on the calling thread, since the writer thread
    // could no longer supply the caller's span.
    const RecordView record{level,    target,         message,        fields,
                            location, impl_->clock(), current_span(), current_thread_id()};
    std::string line;
    line.reserve(256 + message.size());
    switch (impl_->format) {
        case LogFormat::Json:
            format_json(line, record);
            impl_->writer->submit(std::move(line));
            return;
        case LogFormat::Compact:
            format_compact(line, record, false);
            break;
        case LogFormat::Pretty:
            format_pretty(line, record, false);
            break;
    }
    // The plain text is copied into the queue before line is reused for the console, so colour
    // codes stay out of the file.
    if (impl_->file_available) impl_->writer->submit(line);
    if (impl_->colour) {
        line.clear();
        if (impl_->format == LogFormat::Compact) {
            format_compact(line, record, true);
        } else {
            format_pretty(line, record, true);
        }
    }
    const std::lock_guard lock(impl_->console_mutex);
    // A console whose reader has gone (a dead pipe) costs the line, nothing
    // more: SIGPIPE is the process's to ignore.
    if (!write_all(impl_->console_fd, line)) impl_->writer->note_dropped(1);
}

std::uint64_t Logger::dropped_lines() const noexcept {
    return impl_->writer->dropped();
}

bool Logger::flush(std::chrono::milliseconds timeout) noexcept {
    return impl_->writer->flush(timeout);
}

// ---- LogGuard ----

LogGuard::LogGuard(std::shared_ptr<Writer> writer) noexcept : writer_(std::move(writer)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        // The present writer is drained and stopped before the new one is taken over; otherwise
        // nothing would be left here to shut it down.
        release();
        writer_ = std::move(other.writer_);
    }
    return *this;
}

LogGuard::~LogGuard() {
    release();
}

// Resetting the pointer makes a second release do nothing. Once the writer is shut down, lines the
// logger still submits are refused and counted as dropped.
void LogGuard::release() noexcept {
    if (writer_) {
        writer_->shutdown();
        writer_.reset();
    }
}

std::uint64_t LogGuard::dropped_lines() const noexcept {
    return writer_ ? writer_->dropped() : 0;
}

// ---- process-wide logger ----

namespace detail {
std::atomic<std::uint8_t> g_gate{Filter::kOff};
}  // namespace detail

namespace {

std::atomic<Logger*> g_logger{nullptr};

// Owns the installed logger for the rest of the process. Never destroyed:
// threads may still log while static objects are torn down at exit.
std::shared_ptr<Logger>* g_owner = nullptr;

// Installs `logger` unless one is installed already.
void install_global(const std::shared_ptr<Logger>& logger) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    // The first logger wins; a later one changes neither the pointer nor the gate.
    if (g_logger.load() != nullptr) return;
    g_owner = new std::shared_ptr<Logger>(logger);
    // Release pairs with the acquire in global_logger(), so a thread that sees the pointer also
    // sees the finished logger. The gate can be relaxed: a thread that sees it open too early gets
    // a null logger, which logger_for handles.
    g_logger.store(logger.get(), std::memory_order_release);
    detail::g_gate.store(logger->gate(), std::memory_order_relaxed);
}

}  // namespace

Logger* global_logger() noexcept {
    return g_logger.load(std::memory_order_acquire);
}

std::uint64_t dropped_log_lines() noexcept {
    const Logger* logger = global_logger();
    return logger != nullptr ? logger->dropped_lines() : 0;
}

Logger* detail::logger_for(Level level, std::string_view target) noexcept {
    Logger* logger = global_logger();
    return logger != nullptr && logger->enabled(level, target) ? logger : nullptr;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields, std::source_location location) {
    if (!detail::level_may_pass(level)) return;
    if (Logger* logger = detail::logger_for(level, target)) {
        logger->log(level, target, message, fields, location);
    }
}

namespace detail {
// Lets a fatal path get the panic record onto disk before the process dies.
void flush_global_for_fatal() noexcept {
    // The wait is bounded, so a stuck sink holds up the dying process for about two seconds, not
    // for ever.
    if (Logger* logger = global_logger()) logger->flush(std::chrono::seconds(2));
}
}  // namespace detail

LogGuard init_logging(std::string_view service_name) {
    return init_logging(service_name, process_env(),
                        [] { return std::chrono::system_clock::now(); });
}

LogGuard init_logging(std::string_view service_name, const EnvLookup& env, Clock clock,
                      int console_fd) {
    Logger::Options options;
    options.console_fd = console_fd;
    options.service_name = std::string(service_name);
    options.settings = LogSettings::from_env(service_name, env);
    options.clock = std::move(clock);
    // Read before options is moved into build() below.
    const LogFormat format = options.settings.format;
    auto built = Logger::build(std::move(options));
    // The logger must be installed before the emits below, which go through the global pointer.
    install_global(built.logger);
    install_fatal_hook();

    if (built.file_error) {
        const Field field{"error", std::string_view(*built.file_error)};
        if (format == LogFormat::Json) {
            emit(Level::Error, kLogTarget, "file logging unavailable; falling back to stderr",
                 {&field, 1});
        } else {
            emit(Level::Warn, kLogTarget,
                 "file logging unavailable; console (stdout) only \xE2\x80\x94 set LOG_DIR to "
                 "enable",
                 {&field, 1});
        }
    }
    return std::move(built.guard);
}

}  // namespace quarn::obs
