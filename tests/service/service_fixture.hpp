#pragma once
// The built service binary against the throwaway RabbitMQ node, driven the
// way the dispatcher drives it: requests on "dispatch", responses and events
// read back from "event" with librabbitmq's own client.

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <iostream>
#include <nlohmann/json.hpp>

#include "amqp_client.hpp"
#include "built.hpp"
#include "child_process.hpp"
#include "eventually.hpp"
#include "json_log.hpp"
#include "rabbitmq_node.hpp"
#include "temp_dir.hpp"

namespace quarn::test {

using namespace std::chrono_literals;

class ServiceFixture : public ::testing::Test {
  protected:
    static RabbitNode& node() { return RabbitNode::shared(); }

    void SetUp() override {
        client_ = std::make_unique<tools::AmqpClient>("127.0.0.1", node().port(), node().user(),
                                                      node().password());
        client_->purge("dispatch");
        client_->purge("event");
        std::filesystem::create_directories(spool());
    }

    void TearDown() override {
        if (service_) stop_service();
        if (HasFailure() || std::getenv("QP_SHOW_SERVICE_LOG") != nullptr) {
            for (const auto& r : log_records()) std::cerr << "  service: " << r.dump() << "\n";
        }
    }

    std::filesystem::path spool() const { return dir_ / "spool"; }
    std::filesystem::path logs() const { return dir_ / "logs"; }

    /// Starts the service and waits until it consumes "dispatch".
    void start_service(const ChildProcess::Env& extra = {}) {
        start_service_without_broker(extra);
        ASSERT_TRUE(
            eventually([&] { return logged("consuming dispatch on vhost pellofin_vhost"); }, 20s))
            << service_->stderr_text();
    }

    /// Starts the service without waiting for the broker.
    void start_service_without_broker(const ChildProcess::Env& extra = {}) {
        ChildProcess::Env env = node().service_env(dir_.path(), "debug");
        for (const auto& [k, v] : extra) env[k] = v;
        const std::string service = built("QP_SERVICE_BIN", QP_SERVICE_BIN);
        std::filesystem::path program = service;
        std::vector<std::string> args;
        if (!launcher_.empty()) {
            // The launcher execs the service in its own place (same process).
            program = launcher_.front();
            args.assign(launcher_.begin() + 1, launcher_.end());
            args.emplace_back(service);
        }
        service_ = std::make_unique<ChildProcess>(program, args, env, dir_.path(), dir_.path());
    }

    /// SIGTERM and the exit status (nullopt: still running after 60 s).
    std::optional<ExitStatus> stop_service() {
        service_->signal(SIGTERM);
        auto status = service_->wait(60s);
        service_.reset();
        return status;
    }

    std::vector<nlohmann::json> log_records() const { return json_log(logs()); }

    std::size_t logged_count(const std::string& message) const {
        std::size_t n = 0;
        for (const auto& r : log_records()) n += r.value("message", "") == message ? 1 : 0;
        return n;
    }
    bool logged(const std::string& message) const { return logged_count(message) > 0; }

    static std::string body(const std::string& method, const std::string& id,
                            const std::string& params) {
        std::string text = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + "\"";
        if (!params.empty()) text += R"(,"params":)" + params;
        return text + "}";
    }

    void send(const std::string& text) { client_->publish("dispatch", text); }

    /// The next message from "event" that is a response (or nullopt after
    /// `limit`); events met on the way are kept for `events`.
    std::optional<tools::Message> next_response(std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto got = client_->take("event", 1, 100ms);
            if (got.empty()) continue;
            if (nlohmann::json::parse(got[0].body).contains("jsonrpc")) return got[0];
            events_.push_back(std::move(got[0]));
        }
        return std::nullopt;
    }

    /// Sends a request and returns the response's body; checks its
    /// correlation id against the request id in lower case.
    std::string call(const std::string& method, const std::string& id, const std::string& params) {
        send(body(method, id, params));
        auto response = next_response();
        if (!response) return "<no response>";
        EXPECT_EQ(response->correlation_id, id);
        return response->body;
    }

    /// Events (not responses) until `count` were seen or `limit` passed.
    std::vector<tools::Message> events(std::size_t count, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (events_.size() < count && std::chrono::steady_clock::now() < deadline) {
            auto got = client_->take("event", 1, 100ms);
            if (got.empty()) continue;
            if (nlohmann::json::parse(got[0].body).contains("jsonrpc")) {
                ADD_FAILURE() << "unexpected response: " << got[0].body;
                continue;
            }
            events_.push_back(std::move(got[0]));
        }
        std::vector<tools::Message> out(events_.begin(), events_.end());
        events_.clear();
        return out;
    }

    std::size_t spool_files() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(spool())) ++n;
        return n;
    }

    TempDir dir_;
    /// A command that runs the service (its path comes last), e.g. under
    /// other limits; empty: the service itself.
    std::vector<std::string> launcher_;
    std::unique_ptr<tools::AmqpClient> client_;
    std::unique_ptr<ChildProcess> service_;
    std::deque<tools::Message> events_;
};

}  // namespace quarn::test
