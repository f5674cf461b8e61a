// The broker over TLS: a whole job, and the two refusals that matter (a
// certificate nobody vouched for, a certificate for another name).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "digest.hpp"
#include "http_server.hpp"
#include "service_fixture.hpp"
#include "tcp_receiver.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Serves both as the fetch's request id and as the rpc_id that the later requests name. The ids
// here are in lower case because call() compares the response's correlation id with the id exactly
// as sent.
constexpr const char* kTlsJob = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
constexpr const char* kTlsReq2 = "00000000-0000-4000-8000-0000000000d2";
constexpr const char* kTlsReq3 = "00000000-0000-4000-8000-0000000000d3";

class BrokerTls : public test::ServiceFixture {
  protected:
    // These entries are laid over the node's own service environment, key by key. Erasing one from
    // the returned map only drops the override, so a value the node's environment sets for that
    // key would still reach the service.
    test::ChildProcess::Env tls_env() const {
        return {{"AMQP_PORT", std::to_string(node().tls_port())},
                {"AMQP_TLS", "1"},
                {"AMQP_TLS_CA_FILE", node().ca_file().string()}};
    }
    // The first consumer error's text, once one is logged.
    std::string first_consumer_error() {
        // Stays empty if no such record appears within 20 s; the callers' substring checks then
        // fail, so a timeout needs no assertion here.
        std::string text;
        test::eventually(
            [&] {
                for (const auto& r : log_records()) {
                    const std::string m = r.value("message", "");
                    if (m.starts_with("dispatch consumer error: ")) {
                        text = m;
                        return true;
                    }
                }
                return false;
            },
            20s);
        return text;
    }
    // TearDown stops the service before the fixture's members are destroyed, so this server is
    // still there for as long as the service runs.
    test::HttpServer http_;
};

TEST_F(BrokerTls, AWholeJobOverTls) {
    start_service(tls_env());
    const std::string image = test::random_bytes(2 << 20);
    http_.serve("/disk.zfs", image);
    test::TcpReceiver pool;
    EXPECT_THAT(
        call("image-fetch", kTlsJob,
             R"({"job_epoch":2,"image":{"url":")" + http_.url("/disk.zfs") + R"(","sha256":")" +
                 test::sha256_hex(image) + R"(","size":)" + std::to_string(image.size()) + "}}"),
        HasSubstr(R"("accepted":true)"));
    // The response only says the fetch was accepted. Waiting for its event keeps the distribution
    // from starting too early, and events() empties the kept queue, so the count of two below
    // starts from zero.
    ASSERT_EQ(events(1).size(), 1u);
    call("image-distribute", kTlsReq2,
         std::string(R"({"rpc_id":")") + kTlsJob +
             R"(","target":{"pool":"p","host":"127.0.0.1","port":)" + std::to_string(pool.port()) +
             R"(,"timeout_sec":30}})");
    call("image-distribute-finish", kTlsReq3, std::string(R"({"rpc_id":")") + kTlsJob + "\"}");
    const auto ended = events(2);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_THAT(ended[1].body, HasSubstr(R"("state":"completed")"));
    EXPECT_EQ(pool.wait_for(1, 10s).at(0), image);
}

TEST_F(BrokerTls, ACertificateNobodyVouchedForIsRefused) {
    auto env = tls_env();
    env.erase("AMQP_TLS_CA_FILE");  // the system's store knows nothing of the node's CA
    // start_service() would fail the test here, as it waits for the consuming line that a refused
    // connection never logs.
    start_service_without_broker(env);
    const std::string error = first_consumer_error();
    EXPECT_THAT(error, HasSubstr("AMQP connection open error: TLS handshake: "));
    EXPECT_THAT(error, HasSubstr("certificate verify failed"));
    // Checked after the wait above, so the service has had time for at least one connection
    // attempt.
    EXPECT_FALSE(logged("consuming dispatch on vhost pellofin_vhost"));
}

TEST_F(BrokerTls, ACertificateForAnotherNameIsRefused) {
    auto env = tls_env();
    // The CA file stays set, so the name is what differs from the working set-up.
    env["AMQP_HOST"] = "localhost";  // the certificate names 127.0.0.1 only
    start_service_without_broker(env);
    const std::string error = first_consumer_error();
    EXPECT_THAT(error, HasSubstr("AMQP connection open error: TLS handshake: "));
    EXPECT_THAT(error, HasSubstr("certificate verify failed"));
}

TEST_F(BrokerTls, PlainTextToTheTlsPortIsNotMistakenForABroker) {
    auto env = tls_env();
    // Leaves the port as the one TLS-related override: the service speaks plain AMQP to a listener
    // that expects a handshake.
    env.erase("AMQP_TLS");
    env.erase("AMQP_TLS_CA_FILE");  // without TLS, a CA file is a mistake of its own
    start_service_without_broker(env);
    EXPECT_THAT(first_consumer_error(), HasSubstr("AMQP connection open error: "));
}

}  // namespace
}  // namespace quarn
