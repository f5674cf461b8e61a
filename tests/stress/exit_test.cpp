// Starts and stops the service many times, with SIGTERM at random moments of
// start-up and with jobs in every phase; built and run under the sanitizers,
// where a thread that outlives its objects shows. Every exit must be 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <sstream>

#include "digest.hpp"
#include "http_server.hpp"
#include "service_fixture.hpp"
#include "tcp_receiver.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int cycles(int fallback) {
    const char* value = std::getenv("QP_STRESS_CYCLES");
    return value != nullptr ? std::max(1, std::atoi(value)) : fallback;
}

std::string job_id(int i) {
    char text[37];
    std::snprintf(text, sizeof text, "30000000-0000-4000-8000-%012d", i);
    return text;
}

std::string fetch_params(const std::string& url, const std::string& sha, std::size_t size) {
    return nlohmann::json{{"job_epoch", 1},
                          {"image", {{"url", url}, {"sha256", sha}, {"size", size}}}}
        .dump();
}

// Whether the process catches SIGTERM: the first thing `main` sees to.
// Before that the kernel's default action applies to any process, so the
// random moments start there.
bool holds_stop_signals(pid_t pid) {
#if defined(__FreeBSD__)
    // procstat -i: one line per signal, its flags "C" when caught.
    std::string out;
    if (FILE* pipe =
            ::popen(("procstat -i " + std::to_string(pid) + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        ::pclose(pipe);
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string process, command, signal, flags;
        fields >> process >> command >> signal >> flags;
        if (signal == "TERM") return flags.find('C') != std::string::npos;
    }
    return false;
#endif
    std::istringstream status(test::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:")) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (SIGTERM - 1) & 1) != 0;
        }
    }
    return false;
}

class ExitStress : public test::ServiceFixture {
  protected:
    // Old daily files that the start-up must prune (LOG_MAX_FILES=0 keeps 14).
    void plant_old_logs() const {
        std::filesystem::create_directories(logs());
        for (int day = 1; day <= 20; ++day) {
            char name[32];
            std::snprintf(name, sizeof name, "2001-01-%02d.log", day);
            test::write_file(logs() / name, "{}\n");
        }
    }

    void expect_exit_zero(const std::string& moment) {
        const auto status = stop_service();
        ASSERT_TRUE(status.has_value()) << moment << ": no exit within 60 s";
        EXPECT_EQ(status->code, 0) << moment << ": signal " << status->signal.value_or(0) << "\n"
                                   << last_stderr();
    }

    std::string last_stderr() const { return test::read_file(dir_ / "stderr.txt"); }

    std::mt19937 rng_{std::random_device{}()};
};

TEST_F(ExitStress, SigtermAtRandomMomentsOfStartUp) {
    // How long a start takes here (sanitizers slow it down a lot), so the
    // random moments cover all of it: before logging, during the prune, the
    // clean-up, the pool, the consumer's first connection, and after.
    plant_old_logs();
    const auto began = Clock::now();
    start_service({{"LOG_MAX_FILES", "0"}});
    const auto start_up =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    expect_exit_zero("after start-up");
    std::uniform_int_distribution<long> moment(0, start_up.count() * 3 / 2);
    for (int i = 0; i < cycles(40); ++i) {
        plant_old_logs();
        start_service_without_broker({{"LOG_MAX_FILES", "0"}});
        const auto waited = Clock::now();
        while (!holds_stop_signals(service_->pid())) {  // a tight poll: start-up is short
            ASSERT_LT(Clock::now() - waited, 10s) << "main never began";
            std::this_thread::sleep_for(200us);
        }
        const auto delay = std::chrono::milliseconds(moment(rng_));
        std::this_thread::sleep_for(delay);
        expect_exit_zero("SIGTERM " + std::to_string(delay.count()) + " ms into main");
        if (HasFailure()) return;
    }
}

TEST_F(ExitStress, SigtermWithAJobInEachPhase) {
    const std::string image = test::random_bytes(8 << 20);
    const std::string sha = test::sha256_hex(image);
    test::HttpServer http;
    http.stall_after("/stalled.zfs", image, 4096);
    http.serve("/image.zfs", image);
    test::TcpReceiver stuck(test::TcpReceiver::Mode::NeverRead);
    std::uniform_int_distribution<long> moment(0, 300);
    int id = 0;
    for (int i = 0; i < cycles(10); ++i) {
        std::filesystem::remove_all(logs());  // the wait below reads this run's lines only
        start_service();
        const std::string fetching = job_id(++id), ready = job_id(++id), streaming = job_id(++id);
        call("image-fetch", fetching, fetch_params(http.url("/stalled.zfs"), sha, image.size()));
        call("image-fetch", ready, fetch_params(http.url("/image.zfs"), sha, image.size()));
        call("image-fetch", streaming, fetch_params(http.url("/image.zfs"), sha, image.size()));
        ASSERT_EQ(events(2).size(), 2u) << "two images did not become ready";
        const std::size_t accepted = stuck.accepted();
        call("image-distribute", job_id(++id),
             nlohmann::json{{"rpc_id", streaming},
                            {"target",
                             {{"pool", "p"},
                              {"host", "127.0.0.1"},
                              {"port", stuck.port()},
                              {"timeout_sec", 600}}}}
                 .dump());
        ASSERT_TRUE(test::eventually([&] { return stuck.accepted() > accepted; }, 10s));
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng_)));
        expect_exit_zero("cycle " + std::to_string(i));
        if (HasFailure()) return;
        client_->purge("event");
        events_.clear();
    }
}

}  // namespace
}  // namespace quarn
