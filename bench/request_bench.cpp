// Request benchmark: "image-distribute-status" requests through the broker,
// answered by the service binary, beside the same traffic shape answered by a
// plain librabbitmq relay (consume, open channel, publish, close channel), in
// one run against one throwaway RabbitMQ node. Prints responses per second and
// the latency distribution of each, and their ratio.
//   build/release/bench/request_bench [COUNT] [WINDOW]
#include "quarn_rabbitmq/amqp_c.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "rabbitmq_node.hpp"
#include "relay_step.hpp"
#include "temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quarn::test::RabbitNode;

// Returns a logged-in connection with channel 1 open, the channel that consume and the sender in
// drive use. Heartbeats are off (the 0 after the frame size), so a quiet connection is not dropped
// for missing them.
amqp_connection_state_t connect(const RabbitNode& node) {
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (amqp_socket_open(socket, "127.0.0.1", node.port()) != AMQP_STATUS_OK) std::abort();
    const auto login = amqp_login(conn, "pellofin_vhost", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                  node.user().c_str(), node.password().c_str());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) std::abort();
    amqp_channel_open(conn, 1);
    return conn;
}

void disconnect(amqp_connection_state_t conn) {
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
}

// Subscribes in no-ack mode (the 1 among the flags): the broker forgets a message once it is
// delivered, so neither drive nor relay_one acknowledges anything.
void consume(amqp_connection_state_t conn, const char* queue) {
    amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue), amqp_empty_bytes, 0, 1, 0,
                       amqp_empty_table);
    // The subscription's outcome is read here, so a refused one stops the program instead of
    // leaving it waiting for messages.
    if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) std::abort();
}

// Puts the request number in the last group: 42 becomes 00000000-0000-4000-8000-000000000042. That
// is 36 characters, the length relay_one copies, plus the terminating null.
std::string uuid_of(int i) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return text;
}

// The plain client's side of the same exchange: every request answered on a
// channel of its own, as the service does.
void relay(const RabbitNode& node, std::atomic<bool>& stop) {
    amqp_connection_state_t conn = connect(node);
    // relay_one returns after at most 100 ms without a request, so the loop below notices stop
    // even when the queue is idle.
    consume(conn, "dispatch");
    while (!stop.load()) quarn::bench::relay_one(conn, "event");
    disconnect(conn);
}

struct Result {
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
};

// Sends `count` requests with at most `window` unanswered and times each
// response against its request.
Result drive(const RabbitNode& node, int count, int window) {
    // A librabbitmq connection must not be used by two threads at once, so the sender has out and
    // the receiving loop has in.
    amqp_connection_state_t out = connect(node);
    amqp_connection_state_t in = connect(node);
    consume(in, "event");
    // Send times by request number, sized up front so that the vector never reallocates while both
    // threads use it.
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(count));
    std::vector<double> latency_ms;
    // Guards in_flight and the entries of sent; latency_ms belongs to the receiving thread alone.
    std::mutex mutex;
    std::condition_variable room;
    int in_flight = 0;

    std::thread sender([&] {
        for (int i = 0; i < count; ++i) {
            {
                // The slot is taken and the time stored before publishing, or a quick response
                // could find no send time. Waiting for room comes before the timestamp and does
                // not count as latency.
                std::unique_lock lock(mutex);
                room.wait(lock, [&] { return in_flight < window; });
                ++in_flight;
                sent[static_cast<std::size_t>(i)] = Clock::now();
            }
            const std::string body = R"({"jsonrpc":"2.0","id":")" + uuid_of(i) +
                                     R"(","method":"image-distribute-status"})";
            // No correlation id is set on the request: its id travels in the body, and the
            // responder returns it as the response's correlation id.
            amqp_basic_properties_t props{};
            amqp_basic_publish(out, 1, amqp_empty_bytes, amqp_cstring_bytes("dispatch"), 0, 0,
                               &props, amqp_cstring_bytes(body.c_str()));
        }
    });
    const auto start = Clock::now();
    while (static_cast<int>(latency_ms.size()) < count) {
        amqp_envelope_t envelope;
        amqp_maybe_release_buffers(in);
        if (amqp_consume_message(in, &envelope, nullptr, 0).reply_type != AMQP_RESPONSE_NORMAL) {
            std::abort();
        }
        // Taken before the id is parsed and the lock awaited, so neither adds to the latency.
        const auto now = Clock::now();
        // Copied because destroying the envelope frees the bytes it points to.
        const std::string id(
            static_cast<const char*>(envelope.message.properties.correlation_id.bytes),
            envelope.message.properties.correlation_id.len);
        amqp_destroy_envelope(&envelope);
        // The last group starts at offset 24, so 000000000042 gives 42 and finds that request's
        // send time. Responses may therefore arrive in any order.
        const int i = std::atoi(id.substr(24).c_str());
        std::lock_guard lock(mutex);
        latency_ms.push_back(
            std::chrono::duration<double, std::milli>(now - sent[static_cast<std::size_t>(i)])
                .count());
        // Frees one place in the window and wakes the sender, the only thread that waits on room.
        --in_flight;
        room.notify_one();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    disconnect(out);
    disconnect(in);
    std::sort(latency_ms.begin(), latency_ms.end());
    // Rounds the index down in the sorted list: for 2000 responses the median is at 0.5 * 1999 =
    // 999.5, so index 999.
    const auto at = [&](double q) {
        return latency_ms[static_cast<std::size_t>(q * (latency_ms.size() - 1))];
    };
    return Result{count / seconds, at(0.5), at(0.99)};
}

void print(const char* name, const Result& r) {
    std::printf("| %s | %.0f | %.2f | %.2f |\n", name, r.per_second, r.p50_ms, r.p99_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int window = argc > 2 ? std::atoi(argv[2]) : 16;
    auto& node = RabbitNode::shared();
    // Declared before the service process, which works in this directory, so it is removed only
    // after that object is gone.
    quarn::test::TempDir dir;

    std::atomic<bool> stop{false};
    std::thread plain([&] { relay(node, stop); });
    drive(node, std::min(count, 200), window);  // warm-up
    const Result baseline = drive(node, count, window);
    // The relay must be gone before the service starts; both answer from the dispatch queue, and a
    // relay still running would take some of the service's requests.
    stop = true;
    plain.join();

    quarn::test::ChildProcess service(QP_SERVICE_BIN, {}, node.service_env(dir.path(), "warn"),
                                      dir.path(), dir.path());
    drive(node, std::min(count, 200), window);  // warm-up, and waits for the consumer
    const Result ours = drive(node, count, window);
    // Both measurements are complete by now, so the service's shutdown time does not affect them.
    service.signal(SIGTERM);
    service.wait(std::chrono::seconds(60));

    std::printf("%d status requests, at most %d in flight\n\n", count, window);
    std::printf("| responder | responses/s | p50 ms | p99 ms |\n|---|---|---|---|\n");
    print("plain librabbitmq relay", baseline);
    print("quarn-pellofin", ours);
    std::printf("\nratio (service / relay): %.2fx\n", ours.per_second / baseline.per_second);
}
