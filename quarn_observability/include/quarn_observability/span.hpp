#pragma once
// Spans: a name and text fields attached to every record emitted while the
// span is current. A span follows an Asio task across worker threads when the
// task runs on a `SpanExecutor`, and never leaks to other tasks on the same
// thread, because it is set around each handler the task runs and restored
// afterwards.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace quarn::obs {

struct SpanData {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;  // sorted by key
};

using Span = std::shared_ptr<const SpanData>;

/// A span with the given name and text fields.
Span make_span(std::string name, std::vector<std::pair<std::string, std::string>> fields);

/// The span of the code running on this thread, or null.
const SpanData* current_span() noexcept;

/// Makes `span` current on this thread for the scope's lifetime.
class SpanScope {
  public:
    explicit SpanScope(Span span) noexcept;
    ~SpanScope();
    SpanScope(const SpanScope&) = delete;
    SpanScope& operator=(const SpanScope&) = delete;

  private:
    Span span_;
    const SpanData* previous_;
};

/// Makes a span current that someone else keeps alive: for work that a task
/// hands to another thread and awaits, so the task's span outlives the work.
class BorrowedSpanScope {
  public:
    explicit BorrowedSpanScope(const SpanData* span) noexcept;
    ~BorrowedSpanScope();
    BorrowedSpanScope(const BorrowedSpanScope&) = delete;
    BorrowedSpanScope& operator=(const BorrowedSpanScope&) = delete;

  private:
    const SpanData* previous_;
};

/// An executor adaptor that runs every function inside a span. Spawn a task
/// on it (`co_spawn(bind_span(ex, span), ...)`) and every resumption of the
/// task, on whatever worker thread, sees the span; tasks it spawns on its own
/// executor inherit it.
template <class Inner>
class SpanExecutor {
  public:
    SpanExecutor(Inner inner, Span span) noexcept
        : inner_(std::move(inner)), span_(std::move(span)) {}

    template <class Property>
    auto query(const Property& property) const
        noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), property)))
            -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
        return boost::asio::query(inner_, property);
    }

    template <class Property>
    auto require(const Property& property) const -> SpanExecutor<
        std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
        return {boost::asio::require(inner_, property), span_};
    }

    template <class Property>
    auto prefer(const Property& property) const -> SpanExecutor<
        std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>> {
        return {boost::asio::prefer(inner_, property), span_};
    }

    template <class F>
    void execute(F&& f) const {
        inner_.execute([span = span_, fn = std::forward<F>(f)]() mutable {
            const SpanScope scope(std::move(span));
            std::move(fn)();
        });
    }

    friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.span_ == b.span_;
    }
    friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept {
        return !(a == b);
    }

    const Inner& inner() const noexcept { return inner_; }
    const Span& span() const noexcept { return span_; }

  private:
    template <class>
    friend class SpanExecutor;
    Inner inner_;
    Span span_;
};

template <class Executor>
SpanExecutor<Executor> bind_span(Executor executor, Span span) {
    return {std::move(executor), std::move(span)};
}

}  // namespace quarn::obs
