#pragma once
// Rendering one record as a JSON line or as human-readable text.

#include <chrono>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "quarn_observability/log.hpp"
#include "quarn_observability/span.hpp"

namespace quarn::obs {

struct RecordView {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    std::source_location location;
    std::chrono::system_clock::time_point time;
    const SpanData* span;
    std::string_view thread_id;
};

/// RFC 3339 UTC with microseconds: 2024-05-17T10:11:12.123456Z
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time);

/// The daily file name for the UTC day of `time`: 2024-05-17.log
std::string daily_file_name(std::chrono::system_clock::time_point time);

void format_json(std::string& out, const RecordView& record);
void format_compact(std::string& out, const RecordView& record, bool colour);
void format_pretty(std::string& out, const RecordView& record, bool colour);

/// "ThreadId(N)", numbered in the order threads first log.
std::string_view current_thread_id();

}  // namespace quarn::obs
