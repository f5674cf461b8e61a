// Publish benchmark: publishes per second through publish_with_retry (a
// fresh channel each, plain and confirmed) beside the same cycles done by
// librabbitmq's plain blocking client, in one run against one throwaway
// RabbitMQ node.   build/release/bench/publish_bench [COUNT]
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "amqp/publisher.hpp"
#include "quarn_rabbitmq/pool.hpp"
#include "rabbitmq_node.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double per_second(int count, Clock::duration took) {
    return count / std::chrono::duration<double>(took).count();
}

// The same cycles with librabbitmq's blocking API: open channel, (select
// confirms,) publish, (wait for the ack,) close channel.
double baseline(const quarn::test::RabbitNode& node, int count, bool confirm) {
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (amqp_socket_open(socket, "127.0.0.1", node.port()) != AMQP_STATUS_OK) std::abort();
    amqp_login(conn, "pellofin_vhost", 0, 131072, 30, AMQP_SASL_METHOD_PLAIN, node.user().c_str(),
               node.password().c_str());
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = amqp_cstring_bytes("0f0e0d0c-0b0a-0908-0706-050403020100");
    const auto body = amqp_cstring_bytes("{\"rpc_id\":\"x\",\"job_epoch\":1,\"state\":\"ready\"}");
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        amqp_channel_open(conn, 1);
        if (confirm) amqp_confirm_select(conn, 1);
        amqp_basic_publish(conn, 1, amqp_cstring_bytes(""), amqp_cstring_bytes("event"), 0, 0,
                           &props, body);
        if (confirm) {
            amqp_frame_t frame;
            while (amqp_simple_wait_frame(conn, &frame) == AMQP_STATUS_OK &&
                   !(frame.frame_type == AMQP_FRAME_METHOD &&
                     frame.payload.method.id == AMQP_BASIC_ACK_METHOD)) {
            }
        }
        amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    }
    const auto took = Clock::now() - start;
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    return per_second(count, took);
}

double ours(asio::io_context& io, int count, bool confirm) {
    const auto start = Clock::now();
    auto done = asio::co_spawn(
        asio::make_strand(io),
        [](int n, bool c) -> asio::awaitable<void> {
            const std::string body = "{\"rpc_id\":\"x\",\"job_epoch\":1,\"state\":\"ready\"}";
            // Named, not a temporary inside co_await (GCC 12 destroys it twice).
            const std::string correlation_id = "0f0e0d0c-0b0a-0908-0706-050403020100";
            const quarn::PublisherOptions options;
            for (int i = 0; i < n; ++i) {
                co_await quarn::publish_with_retry(body, correlation_id, "event", c, options);
            }
        }(count, confirm),
        asio::use_future);
    done.get();
    return per_second(count, Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    auto& node = quarn::test::RabbitNode::shared();
    if (!quarn::amqp::add_pool("pellofin_vhost", {node.user(), node.password(), "127.0.0.1",
                                                  "pellofin_vhost", node.port(), 30, 4})) {
        return 1;
    }
    asio::io_context io(2);
    auto work = asio::make_work_guard(io);
    std::jthread a([&] { io.run(); });
    std::jthread b([&] { io.run(); });
    node.ctl("purge_queue -p pellofin_vhost event");
    ours(io, 100, false);  // warm the pool's connection
    const double plain = ours(io, count, false);
    const double plain_base = baseline(node, count, false);
    const double confirmed = ours(io, count, true);
    const double confirmed_base = baseline(node, count, true);
    node.ctl("purge_queue -p pellofin_vhost event");
    std::printf(
        "plain     publish_with_retry %8.0f/s   librabbitmq %8.0f/s   ratio %.2f (goal >= 0.90)\n",
        plain, plain_base, plain / plain_base);
    std::printf(
        "confirmed publish_with_retry %8.0f/s   librabbitmq %8.0f/s   ratio %.2f (goal >= 0.90)\n",
        confirmed, confirmed_base, confirmed / confirmed_base);
    work.reset();
    io.stop();
    return 0;
}
