#pragma once
// Delivery of a verified spool file to one storage pool: the raw bytes over
// plain TCP, then a half-close. Nothing is read from the pool, unless the
// target asks for its confirmation.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarn_observability/metrics.hpp"
#include "quarn_sync/cancel_token.hpp"
#include "quarn_sync/pacer.hpp"
#include "runtime/blocking.hpp"
#include "transfer/confirmation.hpp"
#include "transfer/spec.hpp"

namespace quarn {

/// What one stream task reports: the pool and success or a failure message.
struct StreamResult {
    std::string pool;
    std::expected<void, std::string> outcome;
    Confirmation confirmation = Confirmation::None;
};

struct StreamOptions {
    /// At most one progress line per interval.
    std::chrono::steady_clock::duration progress_interval = std::chrono::seconds(10);
    /// The pace every stream shares (STREAM_RATE_LIMIT); none: no limit.
    std::shared_ptr<sync::Pacer> pace{};
    /// Bytes sent so far and the file's size, after each block; none: nothing.
    std::function<void(std::uint64_t, std::uint64_t)> on_progress{};
    /// Counts every byte sent, and each stream's seconds; none: nothing.
    obs::Counter* counted = nullptr;
    obs::Histogram* durations = nullptr;
    /// Whose streams these are (a job): the pools' name look-ups of one
    /// owner run only a few at once, so that its names that never resolve
    /// hold no other owner's.
    std::string lookup_owner{};
    /// The image's digest, which a target that confirms must name.
    std::string image_sha256{};
};

/// Connects to the first of `endpoints` that accepts, trying them in order;
/// the error is the last attempt's, or "could not resolve to any address".
asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_first(
    std::vector<asio::ip::tcp::endpoint> endpoints);

/// Streams `spool_file` to the target. Must run on a strand: it races the
/// cancel token and the deadline against the transfer, and abandons the
/// transfer (closing socket and file without a shutdown) when either wins.
asio::awaitable<StreamResult> stream_to_pool(TargetSpec target, std::filesystem::path spool_file,
                                             sync::CancelToken cancel, BlockingExecutor blocking,
                                             StreamOptions options = {});

}  // namespace quarn
