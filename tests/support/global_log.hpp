#pragma once
// The process-wide logger of a test binary, writing JSON lines into a scratch
// directory, so tests can look for the records the code under test emits.

#include <nlohmann/json.hpp>

#include "json_log.hpp"
#include "quarn_observability/log.hpp"
#include "temp_dir.hpp"

namespace quarn::test {

class GlobalLog {
  public:
    static GlobalLog& instance() {
        static GlobalLog log;
        return log;
    }

    /// Every record written so far.
    std::vector<nlohmann::json> records() const {
        if (auto* logger = obs::global_logger()) logger->flush(std::chrono::seconds(5));
        return json_log(dir_.path());
    }

    /// Records with this exact message.
    std::size_t count(const std::string& message) const {
        std::size_t n = 0;
        for (const auto& r : records()) n += r.value("message", "") == message ? 1 : 0;
        return n;
    }

  private:
    GlobalLog() {
        const auto dir = dir_.path().string();
        guard_ = obs::init_logging(
            "tests",
            [dir](std::string_view name) -> std::optional<std::string> {
                if (name == "LOG_DIR") return dir;
                if (name == "LOG_FILTER") return "debug";
                return std::nullopt;
            },
            [] { return std::chrono::system_clock::now(); });
    }

    TempDir dir_;
    obs::LogGuard guard_;
};

}  // namespace quarn::test
