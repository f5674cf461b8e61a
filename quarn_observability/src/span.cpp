/*
 * Keeps a per-thread pointer to the current span; scopes set it and put back the previous one, so
 * they must end in reverse order on the thread that began them.
 */
#include "quarn_observability/span.hpp"

#include <algorithm>

namespace quarn::obs {

namespace {
thread_local const SpanData* t_current = nullptr;
}  // namespace

Span make_span(std::string name, std::vector<std::pair<std::string, std::string>> fields) {
    std::ranges::sort(fields, {}, &std::pair<std::string, std::string>::first);
    return std::make_shared<const SpanData>(SpanData{std::move(name), std::move(fields)});
}

const SpanData* current_span() noexcept {
    return t_current;
}

// span_ keeps the data alive while the raw t_current points at it.
SpanScope::SpanScope(Span span) noexcept : span_(std::move(span)), previous_(t_current) {
    t_current = span_.get();
}

SpanScope::~SpanScope() {
    t_current = previous_;
}

// Takes no ownership: the span must outlive this scope.
BorrowedSpanScope::BorrowedSpanScope(const SpanData* span) noexcept : previous_(t_current) {
    t_current = span;
}

BorrowedSpanScope::~BorrowedSpanScope() {
    t_current = previous_;
}

}  // namespace quarn::obs
