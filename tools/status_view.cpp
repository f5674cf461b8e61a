#include "status_view.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include "quarn_observability/json_text.hpp"

namespace quarn::tools {

namespace {

constexpr std::size_t kBarWidth = 20;

std::string age_text(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
    return fmt::format("{}h{:02}m", seconds / 3600, seconds % 3600 / 60);
}

std::string rate_text(double bytes_per_second) {
    return fmt::format("{:.1f} MB/s", bytes_per_second / 1e6);
}

std::string bar(std::uint64_t done, std::uint64_t total) {
    // A body may run past its announced size; the bar stops at full.
    const double part = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / total);
    const auto filled = static_cast<std::size_t>(part * kBarWidth);
    return fmt::format("[{}{}] {:3.0f}%", std::string(filled, '#'),
                       std::string(kBarWidth - filled, '-'), part * 100);
}

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1'000'000) return fmt::format("{} B", bytes);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
}

// Text from the service as the terminal may show it: a pool's name is the
// dispatcher's, and neither an escape sequence nor a new line gets through.
std::string shown(std::string_view text) {
    std::string out;
    obs::append_escaped_text(out, text);
    return out;
}

std::string percent_text(std::uint64_t done, std::uint64_t total) {
    const double part = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / total);
    return fmt::format("{:.0f}%", part * 100);
}

// The time the rest takes at `rate`: none while nothing moves or once all
// is there.
std::optional<std::string> left_text(double rate, std::uint64_t done, std::uint64_t total) {
    if (rate <= 0 || done >= total) return std::nullopt;
    const auto left = static_cast<std::int64_t>(static_cast<double>(total - done) / rate + 0.5);
    return age_text(left) + " left";
}

std::optional<std::uint64_t> count_of(const nlohmann::json& counts, const std::string& key) {
    if (!counts.is_object() || !counts.contains(key)) return std::nullopt;
    const auto& count = counts[key];
    if (count.is_number_unsigned() ||
        (count.is_number_integer() && count.get<std::int64_t>() >= 0)) {
        return count.get<std::uint64_t>();
    }
    return std::nullopt;
}

// What the pools' rates are measured against: their bytes at the last draw.
struct PoolsBefore {
    const std::map<std::string, std::uint64_t>* bytes = nullptr;
    double interval = 0;
};

// Each pool's state, and where the service counts its bytes (`pool_bytes`,
// with progress events on) how far it is, its rate and its time left.
std::string pools_text(const nlohmann::json& pools, const nlohmann::json& bytes,
                       std::uint64_t total, PoolsBefore before) {
    if (!pools.is_object() || pools.empty()) return "-";
    // Formatted, not concatenated: GCC 12 at -O3 warns falsely about
    // chained std::string additions (its bug 105329).
    std::string out;
    auto to = std::back_inserter(out);
    for (const auto& [name, state] : pools.items()) {
        const std::string shown_state = state.is_string() ? state.get<std::string>() : state.dump();
        fmt::format_to(to, "{}{}:{}", out.empty() ? "" : " ", shown(name), shown(shown_state));
        const auto count = count_of(bytes, name);
        if (!count) continue;
        double rate = 0;
        if (before.bytes != nullptr && before.interval > 0 && shown_state == "streaming") {
            if (auto it = before.bytes->find(name);
                it != before.bytes->end() && *count >= it->second) {
                rate = static_cast<double>(*count - it->second) / before.interval;
            }
        }
        fmt::format_to(to, "({}, {}", size_text(*count), percent_text(*count, total));
        if (rate > 0) fmt::format_to(to, ", {}", rate_text(rate));
        if (auto left = left_text(rate, *count, total)) fmt::format_to(to, ", {}", *left);
        out += ')';
    }
    return out;
}

struct Row {
    std::string job, epoch, state, download, pools, age;
};

Row row_of(const nlohmann::json& job, std::int64_t now, const LastDraw* last,
           std::chrono::steady_clock::time_point drawn_at) {
    const std::string id = job.value("rpc_id", "?");
    const auto& download = job.value("download", nlohmann::json::object());
    const auto done = download.value("bytes_done", std::uint64_t{0});
    const auto total = download.value("bytes_total", std::uint64_t{0});
    const auto started = job.value("started_at", std::int64_t{0});
    std::optional<std::uint64_t> before;
    double interval = 0;
    if (last != nullptr) {
        if (auto it = last->bytes_done.find(id); it != last->bytes_done.end()) before = it->second;
        interval = std::chrono::duration<double>(drawn_at - last->at).count();
    }
    double rate = 0;
    if (before && interval > 0) {
        rate = done >= *before ? static_cast<double>(done - *before) / interval : 0;
    } else if (now > started) {
        rate = static_cast<double>(done) / static_cast<double>(now - started);
    }
    const std::string state = shown(job.value("state", "?"));
    std::string progress = bar(done, total);
    // Only a download has a rate worth showing.
    if (state == "fetching" || state == "verifying") {
        progress += "  " + rate_text(rate);
        if (auto left = left_text(rate, done, total)) progress += "  " + *left;
    }
    PoolsBefore pools_before;
    if (last != nullptr) {
        if (auto it = last->pool_bytes.find(id); it != last->pool_bytes.end()) {
            pools_before = {&it->second, interval};
        }
    }
    return Row{shown(id),
               std::to_string(job.value("job_epoch", std::uint64_t{0})),
               state,
               std::move(progress),
               pools_text(job.value("pools", nlohmann::json::object()),
                          job.value("pool_bytes", nlohmann::json::object()), total, pools_before),
               age_text(now - started)};
}

}  // namespace

std::string render_jobs(const nlohmann::json& data, std::int64_t now, const LastDraw* last,
                        std::chrono::steady_clock::time_point drawn_at) {
    const auto& jobs =
        data.is_object() ? data.value("jobs", nlohmann::json::array()) : nlohmann::json::array();
    if (!jobs.is_array() || jobs.empty()) return "no jobs\n";
    std::vector<Row> rows{{"JOB", "EPOCH", "STATE", "DOWNLOAD", "POOLS", "AGE"}};
    for (const auto& job : jobs) {
        if (job.is_object()) rows.push_back(row_of(job, now, last, drawn_at));
    }
    std::size_t width[5] = {};
    for (const auto& r : rows) {
        const std::string* cells[] = {&r.job, &r.epoch, &r.state, &r.download, &r.pools};
        for (std::size_t i = 0; i < 5; ++i) width[i] = std::max(width[i], cells[i]->size());
    }
    std::string out;
    for (const auto& r : rows) {
        out += fmt::format("{:<{}}  {:<{}}  {:<{}}  {:<{}}  {:<{}}  {}\n", r.job, width[0], r.epoch,
                           width[1], r.state, width[2], r.download, width[3], r.pools, width[4],
                           r.age);
    }
    return out;
}

LastDraw remember(const nlohmann::json& data, std::chrono::steady_clock::time_point at) {
    LastDraw draw{{}, {}, at};
    if (!data.is_object() || !data.contains("jobs") || !data["jobs"].is_array()) return draw;
    for (const auto& job : data["jobs"]) {
        if (!job.is_object()) continue;
        const auto& download = job.value("download", nlohmann::json::object());
        const std::string id = job.value("rpc_id", "?");
        draw.bytes_done[id] = download.value("bytes_done", std::uint64_t{0});
        const auto& counts = job.value("pool_bytes", nlohmann::json::object());
        if (!counts.is_object()) continue;
        for (const auto& [pool, count] : counts.items()) {
            if (auto n = count_of(counts, pool)) draw.pool_bytes[id][pool] = *n;
        }
    }
    return draw;
}

std::expected<std::string, std::string> http_get(const ListenAddress& at, std::string_view path,
                                                 std::chrono::seconds limit) {
    const auto where = at.address.find(':') == std::string::npos
                           ? fmt::format("{}:{}", at.address, at.port)
                           : fmt::format("[{}]:{}", at.address, at.port);
    const auto failed = [&](int error) {
        return std::unexpected(
            fmt::format("cannot read GET {} from the service's listener at {}: {}", path, where,
                        std::generic_category().message(error)));
    };
    sockaddr_storage addr{};
    socklen_t length = 0;
    if (at.address.find(':') == std::string::npos) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(at.port);
        if (::inet_pton(AF_INET, at.address.c_str(), &v4->sin_addr) != 1) return failed(EINVAL);
        length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(at.port);
        if (::inet_pton(AF_INET6, at.address.c_str(), &v6->sin6_addr) != 1) return failed(EINVAL);
        length = sizeof(sockaddr_in6);
    }
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) return failed(errno);
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, where);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return failed(errno);
    }
    std::string response;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        response.append(buffer, static_cast<std::size_t>(n));
    }
    const auto body = response.find("\r\n\r\n");
    if (!response.starts_with("HTTP/1.1 200 ") || body == std::string::npos) {
        return std::unexpected(fmt::format("GET {} from {}: {}", path, where,
                                           response.substr(0, response.find("\r\n"))));
    }
    return response.substr(body + 4);
}

}  // namespace quarn::tools
