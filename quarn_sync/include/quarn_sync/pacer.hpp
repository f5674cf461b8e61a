#pragma once
// A rate limit shared by any number of senders: each books the bytes it is
// about to send and is told how long to wait first. Bookings follow one
// another on a virtual schedule at `rate` bytes per second; a schedule left
// behind (an idle spell) restarts a few milliseconds before the present, so
// no credit builds up to be spent in a burst. The waiting is the caller's (a timer), so a pace
// costs no CPU while it holds a sender back.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quarn::sync {

class Pacer {
  public:
    using Clock = std::chrono::steady_clock;

    /// No limit: every booking may go at once.
    static constexpr std::uint64_t kUnlimited = UINT64_MAX;

    /// `bytes_per_second` at least 1.
    explicit Pacer(std::uint64_t bytes_per_second)
        : rate_(std::max<std::uint64_t>(1, bytes_per_second)) {}
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    std::uint64_t rate() const noexcept { return rate_.load(std::memory_order_relaxed); }
    bool limited() const noexcept { return rate() != kUnlimited; }
    /// From the next booking on (`kUnlimited`: none); the schedule booked
    /// so far stands.
    void set_rate(std::uint64_t bytes_per_second) noexcept {
        const std::lock_guard lock(mutex_);
        rate_.store(std::max<std::uint64_t>(1, bytes_per_second), std::memory_order_relaxed);
    }

    /// The most to send at once: a twentieth of a second's worth, so that
    /// over any window of a second or more the pace holds within 5 %.
    std::size_t slice() const noexcept { return slice_for(rate()); }
    static std::size_t slice_for(std::uint64_t bytes_per_second) noexcept {
        return static_cast<std::size_t>(std::max<std::uint64_t>(1, bytes_per_second / 20));
    }

    /// How far behind its schedule a sender may catch up: a turn taken a
    /// little late (a timer, a poll that counts whole milliseconds) is not
    /// lost, while an idle spell still saves up no more than this.
    static constexpr std::chrono::milliseconds kCatchUp{5};

    /// Books `bytes`; how long from `now` until they may go (zero: at once).
    Clock::duration book(std::uint64_t bytes, Clock::time_point now) {
        const std::lock_guard lock(mutex_);
        const Clock::time_point start = std::max(next_, now - kCatchUp);
        next_ = start + duration_of(bytes);
        return std::max(start - now, Clock::duration(0));
    }

  private:
    // Under the lock, which `set_rate` takes too.
    Clock::duration duration_of(std::uint64_t bytes) const {
        const std::uint64_t rate = rate_.load(std::memory_order_relaxed);
        if (rate == kUnlimited) return Clock::duration(0);
        // Whole seconds apart from the rest, so that a large booking at a
        // low rate neither overflows nor loses the fraction.
        constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;  // a century: never
        const std::uint64_t seconds = std::min(bytes / rate, kLongest);
        const auto rest = static_cast<std::int64_t>(static_cast<long double>(bytes % rate) * 1e9L /
                                                    static_cast<long double>(rate));
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::seconds(static_cast<std::int64_t>(seconds)) +
            std::chrono::nanoseconds(rest));
    }

    std::atomic<std::uint64_t> rate_;
    std::mutex mutex_;
    Clock::time_point next_{};
};

/// How far ahead of its turn a sender may go at once. Each wake-up costs
/// more than the timer: the burst after it runs on a core gone cold (on a
/// virtual machine a tenth of a millisecond or more of extra CPU per wake), so
/// fewer, longer bursts cost a paced sender less. The schedule still counts
/// every byte: over any second a sender is at most this far ahead, 2 % of its
/// pace.
inline constexpr std::chrono::milliseconds kPaceSlack{20};

/// How long to wait before sending `bytes` under both pacers (either may be
/// absent): zero while the later turn is within the slack; past it, the
/// whole way to that turn, so that the next slack's worth goes at once and a
/// sender held to its pace waits once per slack, not once per chunk (each
/// wait is a wake-up, and at a high rate they cost more than the bytes).
inline Pacer::Clock::duration book_both(Pacer* own, Pacer* shared, std::uint64_t bytes,
                                        Pacer::Clock::time_point now) {
    Pacer::Clock::duration wait{0};
    if (own != nullptr) wait = std::max(wait, own->book(bytes, now));
    if (shared != nullptr) wait = std::max(wait, shared->book(bytes, now));
    return wait > kPaceSlack ? wait : Pacer::Clock::duration(0);
}

/// The smaller slice of two pacers, either absent; `fallback` when both are.
inline std::size_t slice_of(const Pacer* own, const Pacer* shared, std::size_t fallback) {
    std::size_t slice = fallback;
    if (own != nullptr) slice = std::min(slice, own->slice());
    if (shared != nullptr) slice = std::min(slice, shared->slice());
    return slice;
}

}  // namespace quarn::sync
