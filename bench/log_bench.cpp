// Cost of a record the filter rejects, and of a JSON record that is
// formatted and handed to the writer thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quarn_observability/log.hpp"

namespace {

using quarn::obs::Level;

std::filesystem::path scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qp-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

const std::filesystem::path kDir = scratch_dir();

void BM_FilteredOutRecord(benchmark::State& state) {
    const std::string rpc_id = "0f0e0d0c-0b0a-0908-0706-050403020100";
    for (auto _ : state) {
        QP_DEBUG("quarn_pellofin::job", "chunk for {} at {}", rpc_id, 42);
    }
}
BENCHMARK(BM_FilteredOutRecord);

void BM_JsonRecord(benchmark::State& state) {
    quarn::obs::Logger::Options options;
    options.service_name = "bench";
    options.settings.dir = (kDir / "json").string();
    auto built = quarn::obs::Logger::build(std::move(options));
    const std::string rpc_id = "0f0e0d0c-0b0a-0908-0706-050403020100";
    std::uint64_t n = 0;
    for (auto _ : state) {
        built.logger->log(Level::Info, "quarn_pellofin::job",
                          fmt::format("pool {} done: {} bytes", rpc_id, 1073741824));
        // Keep the queue from filling so every iteration is a full hand-over.
        if (++n % 65536 == 0) built.logger->flush(std::chrono::seconds(10));
    }
    state.counters["dropped"] = static_cast<double>(built.guard.dropped_lines());
}
BENCHMARK(BM_JsonRecord);

}  // namespace

int main(int argc, char** argv) {
    // The process-wide logger at "info", as in production.
    const auto env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "LOG_DIR") return (kDir / "global").string();
        return std::nullopt;
    };
    auto guard =
        quarn::obs::init_logging("bench", env, [] { return std::chrono::system_clock::now(); });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(kDir, ec);
    return 0;
}
