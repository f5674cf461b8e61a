// Publish benchmark: publishes per second through publish_with_retry (a
// fresh channel each, plain and confirmed) beside the same cycles done by
// librabbitmq's plain blocking client, in one run against one throwaway
// RabbitMQ node. The two alternate in rounds so that drift of the machine
// or the broker falls on both alike; the time of each cycle is kept too.
//   build/release/bench/publish_bench [COUNT] [ROUNDS]
#include "quarn_rabbitmq/amqp_c.hpp"
#include "scoped_thread.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "amqp/publisher.hpp"
#include "quarn_rabbitmq/pool.hpp"
#include "rabbitmq_node.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// Every cycle's duration of one client and one kind of cycle.
struct Cycles {
    // One entry in microseconds for each finished cycle, in the order they ran; quantile sorts a
    // copy so that this order stays as it is.
    std::vector<double> micros;

    void add(Clock::duration took) { micros.push_back(Micros(took).count()); }
    // The sum of the timed cycles, not wall-clock time, so the other client's turns and the purges
    // between rounds do not lower the rate.
    double seconds() const {
        double sum = 0;
        for (const double m : micros) sum += m;
        return sum / 1e6;
    }
    // Needs at least one recorded cycle, since an empty list would divide zero by zero; main runs
    // at least one of each kind.
    double rate() const { return static_cast<double>(micros.size()) / seconds(); }
    // Picks an existing sample, rounding the index down: with 2000 samples and q = 0.99, 0.99 *
    // 1999 = 1979.01 gives index 1979. The list must not be empty, or size() - 1 wraps around.
    double quantile(double q) const {
        auto sorted = micros;
        std::sort(sorted.begin(), sorted.end());
        return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
    }
};

// The same cycles with librabbitmq's blocking API: open channel, (select
// confirms,) publish, (wait for the ack,) close channel.
void baseline(const quarn::test::RabbitNode& node, int count, bool confirm, Cycles& cycles) {
    // One connection serves the whole call and is opened before the first clock reading, so
    // connecting and logging in are not part of a cycle.
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (amqp_socket_open(socket, "127.0.0.1", node.port()) != AMQP_STATUS_OK) std::abort();
    amqp_login(conn, "pellofin_vhost", 0, 131072, 30, AMQP_SASL_METHOD_PLAIN, node.user().c_str(),
               node.password().c_str());
    amqp_basic_properties_t props{};
    // librabbitmq sends only the properties whose flag is set; without this one the correlation id
    // would be left out of the message.
    props._flags = AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = amqp_cstring_bytes("0f0e0d0c-0b0a-0908-0706-050403020100");
    const auto body = amqp_cstring_bytes("{\"rpc_id\":\"x\",\"job_epoch\":1,\"state\":\"ready\"}");
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        amqp_channel_open(conn, 1);
        if (confirm) amqp_confirm_select(conn, 1);
        // Publishing has no reply of its own, so a plain cycle waits only for the broker's answers
        // to the channel's open and close.
        amqp_basic_publish(conn, 1, amqp_cstring_bytes(""), amqp_cstring_bytes("event"), 0, 0,
                           &props, body);
        if (confirm) {
            amqp_frame_t frame;
            // Frames other than an ack are read and passed over. Only one message is outstanding
            // on this channel, so the first ack is the one for it; a failed wait also ends the
            // loop.
            while (amqp_simple_wait_frame(conn, &frame) == AMQP_STATUS_OK &&
                   !(frame.frame_type == AMQP_FRAME_METHOD &&
                     frame.payload.method.id == AMQP_BASIC_ACK_METHOD)) {
            }
        }
        // Every cycle uses channel number 1 again, so it has to be closed before the next open.
        // The close belongs to the measured time.
        amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
        cycles.add(Clock::now() - start);
    }
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
}

// Runs the cycles as one coroutine on io and blocks the caller until it ends, which is why the
// coroutine may write to cycles by reference. Other threads must already be running io, and the
// caller must not be the one they depend on; get() rethrows an exception that leaves the
// coroutine.
void ours(asio::io_context& io, int count, bool confirm, Cycles& cycles) {
    asio::co_spawn(
        asio::make_strand(io),
        [](int n, bool c, Cycles& out) -> asio::awaitable<void> {
            const std::string body = "{\"rpc_id\":\"x\",\"job_epoch\":1,\"state\":\"ready\"}";
            // Named, not a temporary inside co_await (GCC 12 destroys it twice).
            const std::string correlation_id = "0f0e0d0c-0b0a-0908-0706-050403020100";
            const quarn::PublisherOptions options;
            for (int i = 0; i < n; ++i) {
                // The next cycle starts only after this publish has completed, so there is one at
                // a time, as in baseline.
                const auto start = Clock::now();
                co_await quarn::publish_with_retry(body, correlation_id, "event", c, options);
                out.add(Clock::now() - start);
            }
        }(count, confirm, cycles),
        asio::use_future)
        .get();
}

// The ratio compares rates, so above 1 publish_with_retry is faster: 1800/s against 2000/s prints
// 0.90.
void report(const char* name, const Cycles& mine, const Cycles& base) {
    std::printf(
        "%-9s publish_with_retry %8.0f/s   librabbitmq %8.0f/s   ratio %.2f (goal >= 0.90)\n", name,
        mine.rate(), base.rate(), mine.rate() / base.rate());
}

void report_latency(const char* name, const Cycles& mine, const Cycles& base) {
    std::printf("%-9s cycle p50/p99 us: publish_with_retry %.0f/%.0f   librabbitmq %.0f/%.0f\n",
                name, mine.quantile(0.5), mine.quantile(0.99), base.quantile(0.5),
                base.quantile(0.99));
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    // COUNT is split evenly and the remainder dropped: 2005 over 10 rounds gives 200 each. At
    // least one cycle runs per round, so COUNT 5 with 10 rounds makes 10 cycles of each kind.
    const int per_round = std::max(1, count / rounds);
    auto& node = quarn::test::RabbitNode::shared();
    // publish_with_retry is given no connection, so the pool is registered before the first call
    // to ours.
    if (!quarn::amqp::add_pool("pellofin_vhost", {node.user(),
                                                  node.password(),
                                                  "127.0.0.1",
                                                  "pellofin_vhost",
                                                  node.port(),
                                                  30,
                                                  4,
                                                  {},
                                                  {}})) {
        return 1;
    }
    asio::io_context io(2);
    // Keeps run() from returning while no coroutine is pending. Without it both threads could
    // leave before the first co_spawn, and the get() in ours would wait forever.
    auto work = asio::make_work_guard(io);
    quarn::test::ScopedThread a([&] { io.run(); });
    quarn::test::ScopedThread b([&] { io.run(); });
    node.ctl("purge_queue -p pellofin_vhost event");
    {
        // Its timings are thrown away with the block, so first-use costs stay out of the reported
        // figures.
        Cycles warm;  // the pool's connection, the broker's code paths
        ours(io, 100, false, warm);
        baseline(node, 100, false, warm);
    }
    Cycles plain, plain_base, confirmed, confirmed_base;
    for (int r = 0; r < rounds; ++r) {
        ours(io, per_round, false, plain);
        baseline(node, per_round, false, plain_base);
        ours(io, per_round, true, confirmed);
        baseline(node, per_round, true, confirmed_base);
        // Nothing in this program consumes the queue, so it is emptied after every fourth round (r
        // = 3, 7, ...) to limit its growth. This happens between cycles and is not timed.
        if (r % 4 == 3) node.ctl("purge_queue -p pellofin_vhost event");
    }
    node.ctl("purge_queue -p pellofin_vhost event");
    report("plain", plain, plain_base);
    report("confirmed", confirmed, confirmed_base);
    report_latency("plain", plain, plain_base);
    report_latency("confirmed", confirmed, confirmed_base);
    // Lets both run() calls return, so that the two threads can finish before io, declared ahead
    // of them, is destroyed.
    work.reset();
    io.stop();
    return 0;
}
