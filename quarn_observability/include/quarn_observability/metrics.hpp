#pragma once
// Counters, gauges and histograms that hot paths update with one atomic add
// (no lock, no allocation), and the Prometheus text format (0.0.4) they are
// read out in. The format is small enough to write here, and written here it
// builds the same with every C++ runtime.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::obs {

class Counter {
  public:
    void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> value_{0};
};

class Gauge {
  public:
    void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
    void add(std::int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::int64_t> value_{0};
};

/// Observations (seconds) counted into buckets with fixed upper bounds.
class Histogram {
  public:
    /// `bounds` ascending; the +Inf bucket is implicit.
    explicit Histogram(std::initializer_list<double> bounds);

    void observe(double value) noexcept;

    std::span<const double> bounds() const noexcept { return bounds_; }
    /// Per bucket (the last is +Inf), not cumulative.
    std::vector<std::uint64_t> counts() const;
    std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
    double sum() const noexcept;

  private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
    std::atomic<std::uint64_t> count_{0};
    // The sum in millionths: integer atomics are lock-free everywhere.
    std::atomic<std::uint64_t> sum_micros_{0};
};

using Label = std::pair<std::string_view, std::string_view>;

/// Builds one exposition page: a family's HELP and TYPE lines once, then its
/// samples.
class Exposition {
  public:
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, std::initializer_list<Label> labels, double value);
    void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
    void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
    /// `name`_bucket, _sum and _count for `histogram` under `labels`.
    void histogram(std::string_view name, std::initializer_list<Label> labels,
                   const Histogram& histogram);

    const std::string& text() const noexcept { return out_; }

  private:
    void series(std::string_view name, std::initializer_list<Label> labels,
                std::string_view extra_name = {}, std::string_view extra_value = {});
    std::string out_;
};

/// The Prometheus text format's content type.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

}  // namespace quarn::obs
