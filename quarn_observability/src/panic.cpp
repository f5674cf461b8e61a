/*
 * Reports panics and uncaught exceptions through a hook before the stack unwinds or the process
 * dies. panic() runs the hook and then throws PanicError, so the later stages, report_fatal() and
 * the terminate handler, skip that type to avoid a second report. install_fatal_hook() puts
 * logging in front of the stderr report and takes over std::terminate.
 */
#include "quarn_observability/panic.hpp"

#include <atomic>
#include <functional>
#include <mutex>

#include "format.hpp"
#include "quarn_observability/log.hpp"
#include "writer.hpp"

namespace quarn::obs {

namespace detail {
void flush_global_for_fatal() noexcept;
}  // namespace detail

namespace {

constexpr std::string_view kPanicTarget = "panic";
constexpr std::string_view kNonString = "<non-string panic payload>";

using Hook = std::function<void(std::string_view payload, std::string_view location)>;

// The usual report, for when nothing else is installed.
void report_on_stderr(std::string_view payload, std::string_view location) {
    write_all(2, fmt::format("thread '{}' panicked at {}:\n{}\n", current_thread_id(), location,
                             payload));
}

void log_panic(std::string_view payload, std::string_view location) {
    const Field field{"location", location};
    emit(Level::Error, kPanicTarget, fmt::format("panic: {}", payload), {&field, 1});
}

std::mutex g_hook_mutex;
Hook g_hook = report_on_stderr;
bool g_installed = false;
std::terminate_handler g_previous_terminate = nullptr;

std::string location_text(const std::source_location& where) {
    return fmt::format("{}:{}", where.file_name(), where.line());
}

[[noreturn]] void on_terminate() {
    static std::atomic<bool> entered{false};
    // The first thread to get here reports; another one that terminates meanwhile goes straight on
    // to the previous handler.
    if (!entered.exchange(true)) {
        std::string payload = "terminate called without an active exception";
        std::string location = "<unknown>";
        bool reported = false;
        if (const auto error = std::current_exception()) {
            payload = panic_message(error);
            try {
                // Rethrowing is how the type behind an exception_ptr is found out.
                std::rethrow_exception(error);
            } catch (const PanicError&) {
                reported = true;
            } catch (...) {
            }
        }
        if (!reported) log_panic(payload, location);
        // Log lines are written by a background thread, so they have to be flushed before the
        // abort.
        detail::flush_global_for_fatal();
    }
    // The previous handler prints the runtime's own report and aborts.
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

void run_fatal_hook(std::string_view payload, std::string_view location) {
    Hook hook;
    {
        const std::lock_guard lock(g_hook_mutex);
        // Copied so that the hook runs without the lock; a hook that panics itself would otherwise
        // block on g_hook_mutex.
        hook = g_hook;
    }
    hook(payload, location);
}

void install_fatal_hook() {
    const std::lock_guard lock(g_hook_mutex);
    // A second install would wrap the hook around itself and log a panic twice, and would make
    // on_terminate its own previous handler, calling itself without end.
    if (g_installed) return;
    g_installed = true;
    g_hook = [previous = g_hook](std::string_view payload, std::string_view location) {
        log_panic(payload, location);
        previous(payload, location);
    };
    g_previous_terminate = std::set_terminate(on_terminate);
}

void panic(const std::string& message, std::source_location location) {
    std::string where = location_text(location);
    run_fatal_hook(message, where);
    throw PanicError(message, std::move(where));
}

// The pointer must not be null; on_terminate and report_fatal test that first. Standard exceptions
// give what(), thrown strings their text, and other types a fixed placeholder.
std::string panic_message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        return text;
    } catch (...) {
        return std::string(kNonString);
    }
}

void report_fatal(const std::exception_ptr& error, std::source_location boundary) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const PanicError&) {
        return;  // reported where it was raised
    } catch (...) {
    }
    run_fatal_hook(panic_message(error), location_text(boundary));
}

}  // namespace quarn::obs
