#pragma once
// qp-amqp status: the service's jobs as a table for a person at the host,
// read from GET /jobs on its metrics listener (a status request on the
// broker would need the event queue, which the dispatcher consumes).

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ops/listen_address.hpp"

namespace quarn::tools {

/// Bytes each job had downloaded, and each of its pools streamed, at the
/// last draw, and when that was.
struct LastDraw {
    std::map<std::string, std::uint64_t> bytes_done;
    std::map<std::string, std::map<std::string, std::uint64_t>> pool_bytes;
    std::chrono::steady_clock::time_point at;
};

/// The table for GET /jobs's `{"jobs":[...]}`, `now` in seconds since the
/// epoch. The download rate is the one since `last` for a job it saw, else
/// the average since the job started; a pool's rate (its bytes are counted
/// with progress on) is the one since `last`, and none on a first draw.
/// A rate gives the time left. Malformed rows are shown as such.
std::string render_jobs(const nlohmann::json& data, std::int64_t now, const LastDraw* last,
                        std::chrono::steady_clock::time_point drawn_at);

/// The bytes of each job in `data`, for the next draw's rates.
LastDraw remember(const nlohmann::json& data, std::chrono::steady_clock::time_point at);

/// GET `path` from the listener: the body of a 200, else the error's text.
std::expected<std::string, std::string> http_get(const ListenAddress& at, std::string_view path,
                                                 std::chrono::seconds limit);

}  // namespace quarn::tools
