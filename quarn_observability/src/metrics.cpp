/*
 * Counts observations into histogram buckets with relaxed atomics and renders metrics in the
 * Prometheus text format. observe() adds to one bucket and the totals. Exposition appends to out_:
 * family() writes the header lines that belong before a metric's samples, and histogram() turns
 * the separate bucket counts into the cumulative ones the format asks for.
 */
#include "quarn_observability/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quarn::obs {

// The bounds must be in ascending order, because observe() searches them by bisection. The one
// extra bucket takes values above the last bound.
Histogram::Histogram(std::initializer_list<double> bounds)
    : bounds_(bounds),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::observe(double value) noexcept {
    // Finds the first bound not less than the value, so a bound belongs to its own bucket: with
    // bounds 1 and 5, the value 1 goes to index 0, 3 to index 1 and 7 to the extra bucket at index
    // 2.
    const auto at = static_cast<std::size_t>(
        std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
    buckets_[at].fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    // The sum is kept as an unsigned count of millionths, so 0.25 adds 250000. Zero and negative
    // values are counted but leave the sum alone.
    if (value > 0) {
        sum_micros_.fetch_add(static_cast<std::uint64_t>(std::llround(value * 1e6)),
                              std::memory_order_relaxed);
    }
}

// Buckets are read one after another while observe() may be running, so the result is not a single
// snapshot.
std::vector<std::uint64_t> Histogram::counts() const {
    std::vector<std::uint64_t> out(bounds_.size() + 1);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = buckets_[i].load(std::memory_order_relaxed);
    }
    return out;
}

double Histogram::sum() const noexcept {
    return static_cast<double>(sum_micros_.load(std::memory_order_relaxed)) / 1e6;
}

namespace {

// Label values escape backslash, double quote and line feed; HELP text
// escapes backslash and line feed.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quotes && c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

std::string number(double value) {
    // fmt would write these as inf and nan, so the spellings of the metrics format are chosen
    // here.
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (std::isnan(value)) return "NaN";
    return fmt::format("{}", value);
}

}  // namespace

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    append_escaped(out_, help, false);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
}

// Writes a sample line up to and including the space before the value; the caller appends the
// value and the newline.
void Exposition::series(std::string_view name, std::initializer_list<Label> labels,
                        std::string_view extra_name, std::string_view extra_value) {
    out_ += name;
    if (labels.size() == 0 && extra_name.empty()) {
        out_ += ' ';
        return;
    }
    out_ += '{';
    bool first = true;
    const auto label = [&](std::string_view key, std::string_view value) {
        if (!first) out_ += ',';
        first = false;
        out_ += key;
        out_ += "=\"";
        append_escaped(out_, value, true);
        out_ += '"';
    };
    for (const auto& [key, value] : labels) label(key, value);
    if (!extra_name.empty()) label(extra_name, extra_value);
    out_ += "} ";
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    series(name, labels);
    out_ += number(value);
    out_ += '\n';
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels,
                        std::uint64_t value) {
    series(name, labels);
    out_ += fmt::format("{}\n", value);
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels,
                        std::int64_t value) {
    series(name, labels);
    out_ += fmt::format("{}\n", value);
}

void Exposition::histogram(std::string_view name, std::initializer_list<Label> labels,
                           const Histogram& histogram) {
    const auto counts = histogram.counts();
    const auto bounds = histogram.bounds();
    const std::string bucket = fmt::format("{}_bucket", name);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // Bucket counts of 2, 1 and 4 come out as 2, 3 and 7.
        cumulative += counts[i];
        const std::string le = i < bounds.size() ? number(bounds[i]) : std::string("+Inf");
        series(bucket, labels, "le", le);
        out_ += fmt::format("{}\n", cumulative);
    }
    // _count equals the +Inf bucket: both come from the same reads.
    sample(fmt::format("{}_sum", name), labels, histogram.sum());
    sample(fmt::format("{}_count", name), labels, cumulative);
}

}  // namespace quarn::obs
