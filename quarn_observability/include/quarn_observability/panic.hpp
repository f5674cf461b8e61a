#pragma once
// Fatal errors: broken invariants in the service's own code, and exceptions
// that escape a task or thread. Each is reported once as an ERROR record with
// target "panic", then as the usual report on standard error.

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarn::obs {

/// Thrown by `panic` after the report, so that the task or thread that broke
/// an invariant is abandoned and whoever awaits it sees an abnormal end.
class PanicError : public std::runtime_error {
  public:
    PanicError(const std::string& message, std::string location)
        : std::runtime_error(message), location_(std::move(location)) {}
    const std::string& location() const noexcept { return location_; }

  private:
    std::string location_;
};

/// Reports a fatal error at `location` and throws `PanicError`.
[[noreturn]] void panic(const std::string& message,
                        std::source_location location = std::source_location::current());

/// The text of a fatal error's payload: the message of a std::exception, a
/// thrown string, or "<non-string panic payload>".
std::string panic_message(const std::exception_ptr& error);

/// Reports an exception that escaped a task or thread at `boundary`. A
/// `PanicError` was reported where it was raised and is not reported again.
void report_fatal(const std::exception_ptr& error,
                  std::source_location boundary = std::source_location::current());

/// A completion handler for tasks nobody awaits (in place of `detached`,
/// which drops exceptions): a fatal error that ends the task is reported with
/// the spawn site as its location.
struct ReportFatal {
    std::source_location spawned_at;
    void operator()(const std::exception_ptr& error) const { report_fatal(error, spawned_at); }
    template <class T>
    void operator()(const std::exception_ptr& error, T&&) const {
        report_fatal(error, spawned_at);
    }
};

inline ReportFatal report_fatal_on_exit(
    std::source_location spawned_at = std::source_location::current()) {
    return ReportFatal{spawned_at};
}

/// Runs the hook chain for one fatal error: the "panic" record, then the
/// previously installed hook (by default, the report on standard error).
void run_fatal_hook(std::string_view payload, std::string_view location);

/// Installs the logging hook in front of the current one, and routes
/// std::terminate through it. Done by `init_logging`.
void install_fatal_hook();

}  // namespace quarn::obs

#define QP_ASSERT(cond)                                      \
    do {                                                     \
        if (!(cond)) [[unlikely]] {                          \
            ::quarn::obs::panic("assertion failed: " #cond); \
        }                                                    \
    } while (false)

#define QP_ASSERT_MSG(cond, ...)                             \
    do {                                                     \
        if (!(cond)) [[unlikely]] {                          \
            ::quarn::obs::panic(::fmt::format(__VA_ARGS__)); \
        }                                                    \
    } while (false)
