#pragma once
// The params of the dispatcher's requests, as the service tests send them.

#include <cstdint>
#include <cstdio>
#include <string>

namespace quarn::test {

/// A request id of a test's own series: "{series}-0000-4000-8000-{i}".
inline std::string numbered_id(const char* series, int i) {
    char text[37];
    std::snprintf(text, sizeof text, "%.8s-0000-4000-8000-%012d", series, i);
    return text;
}

inline std::string fetch_params(const std::string& url, const std::string& sha, std::uint64_t size,
                                int epoch = 1) {
    return R"({"job_epoch":)" + std::to_string(epoch) + R"(,"image":{"url":")" + url +
           R"(","sha256":")" + sha + R"(","size":)" + std::to_string(size) + "}}";
}

inline std::string target(const std::string& job, const std::string& pool, const std::string& host,
                          unsigned short port, int timeout_sec) {
    return R"({"rpc_id":")" + job + R"(","target":{"pool":")" + pool + R"(","host":")" + host +
           R"(","port":)" + std::to_string(port) + R"(,"timeout_sec":)" +
           std::to_string(timeout_sec) + "}}";
}

inline std::string rpc_id_param(const std::string& job) {
    return R"({"rpc_id":")" + job + "\"}";
}

}  // namespace quarn::test
