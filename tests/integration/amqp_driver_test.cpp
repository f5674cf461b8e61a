// The broker connection's Asio driver against a scripted peer on loopback:
// the I/O fails at every step of a handshake and of a publish cycle, and a
// peer that stays silent meets the deadlines.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async_runtime.hpp"
#include "broker_frames.hpp"
#include "eventually.hpp"
#include "quarn_rabbitmq/connection.hpp"

namespace quarn::amqp {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace broker = test::broker;

using broker::publish_cycle;
using broker::Step;

enum class Cut {
    Close,      // an orderly end of the stream instead of the step's reply
    Reset,      // a reset instead of the step's reply
    HalfReply,  // half the reply, then the end of the stream
};

std::string_view name(Cut cut) {
    switch (cut) {
        case Cut::Close:
            return "close";
        case Cut::Reset:
            return "reset";
        case Cut::HalfReply:
            return "half reply";
    }
    return "";
}

// A peer on 127.0.0.1 that plays `script` to one client and cuts the
// connection at step `cut_at` (never, when past the script). After the
// script it stays silent until the client goes.
class ScriptedPeer {
  public:
    ScriptedPeer(std::vector<Step> script, std::size_t cut_at, Cut how)
        : script_(std::move(script)), cut_at_(cut_at), how_(how) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

  private:
    // Waits (bounded, and ending with the peer) until `fd` is readable.
    bool readable(int fd) {
        for (int waited = 0; waited < 20000 && !stop_; waited += 20) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void serve() {
        if (!readable(listener_)) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        play(fd);
        ::close(fd);
    }

    void play(int fd) {
        FrameReader reader(0);
        std::string header;
        std::size_t pending = 0;  // frames read but not yet claimed by a step
        char buffer[65536];
        for (std::size_t step = 0; step < script_.size(); ++step) {
            std::size_t want = script_[step].frames;
            while (want > 0) {
                if (header.size() < kProtocolHeader.size()) {
                    if (!readable(fd)) return;
                    const ssize_t n = ::read(fd, buffer, kProtocolHeader.size() - header.size());
                    if (n <= 0) return;
                    header.append(buffer, static_cast<std::size_t>(n));
                    if (header.size() == kProtocolHeader.size()) --want;
                    continue;
                }
                if (pending > 0) {
                    --pending;
                    --want;
                    continue;
                }
                auto frame = reader.next();
                if (!frame) return;
                if (*frame) {
                    ++pending;
                    continue;
                }
                if (!readable(fd)) return;
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) return;
                reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
            }
            const std::string& reply = script_[step].reply;
            if (step == cut_at_) {
                cut(fd, reply);
                return;
            }
            if (::write(fd, reply.data(), reply.size()) < 0) return;
        }
        // Silent from here on, until the client leaves.
        while (readable(fd) && ::read(fd, buffer, sizeof buffer) > 0) {
        }
    }

    void cut(int fd, const std::string& reply) {
        switch (how_) {
            case Cut::Close:
                break;
            case Cut::Reset: {
                const linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                break;
            }
            case Cut::HalfReply:
                (void)::write(fd, reply.data(), reply.size() / 2);
                break;
        }
    }

    std::vector<Step> script_;
    std::size_t cut_at_;
    Cut how_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

ConnectionSettings settings(std::uint16_t port, ClientLimits limits = {}) {
    return {"127.0.0.1", port, "pellofin_vhost", "guest", "guest", 60, limits, {}};
}

// What the driver's client sees, in the script's terms: the handler and the
// consumer's end on the connection's strand, the waiters' answers on the
// client's own executor.
struct Observed : ChannelHandler {
    void add(broker::Seen s) {
        const std::lock_guard lock(mutex);
        seen.push_back(s);
    }
    std::vector<broker::Seen> all() {
        const std::lock_guard lock(mutex);
        return seen;
    }
    void on_ack(std::uint64_t tag, bool) override { add(broker::acked(tag)); }

    std::mutex mutex;
    std::vector<broker::Seen> seen;
};

struct Outcome {
    std::string failed;  // the first step that failed, empty when none did
    std::weak_ptr<Connection> connection;
};

// A waiter's answer, seen; false (with the failure kept) when it failed. A
// function of its own: GCC 12 mishandles a lambda in a coroutine that takes
// the coroutine's parameters by reference.
bool answered(Observed& seen, Outcome& out, const std::expected<void, AmqpError>& reply,
              amqp_method_number_t method, std::string_view what) {
    if (reply) {
        seen.add(broker::reply(method));
        return true;
    }
    seen.add(broker::reply_error());
    out.failed = fmt::format("{}: {}", what, reply.error().to_string());
    return false;
}

// The client's part of each step of `script`, as the service plays it.
asio::awaitable<Outcome> run_script(ConnectionSettings s, std::vector<Step> script,
                                    std::shared_ptr<Observed> seen) {
    using enum broker::ClientDoes;
    Outcome out;
    auto opened = co_await Connection::open(std::move(s));
    if (!opened) {
        out.failed = "open: " + opened.error().to_string();
        co_return out;
    }
    const auto connection = *opened;
    out.connection = connection;
    Channel channel;
    for (const auto& step : script) {
        switch (step.does) {
            case Nothing:
                break;
            case OpenChannel: {
                // Named, not converted inside the co_await (quarn_sync/awaitable.hpp).
                std::shared_ptr<ChannelHandler> handler = seen;
                auto made = co_await connection->open_channel(std::move(handler));
                if (!made) {
                    seen->add(broker::reply_error());
                    out.failed = "channel: " + made.error().to_string();
                    co_return out;
                }
                channel = std::move(*made);
                seen->add(broker::reply(AMQP_CHANNEL_OPEN_OK_METHOD));
                break;
            }
            case ConfirmSelect: {
                const auto selected = co_await channel.confirm_select();
                if (!answered(*seen, out, selected, AMQP_CONFIRM_SELECT_OK_METHOD, "confirm"))
                    co_return out;
                break;
            }
            case Consume: {
                const std::uint16_t id = channel.id();
                DeliveryCallback ignore = [](Delivery) {
                };
                StreamEndCallback ended = [seen, id] {
                    seen->add(broker::consumer_ended(id));
                };
                const auto consuming = co_await channel.consume(
                    "dispatch", "", true, std::move(ignore), std::move(ended));
                if (!answered(*seen, out, consuming, AMQP_BASIC_CONSUME_OK_METHOD, "consume"))
                    co_return out;
                break;
            }
            case Publish: {
                const amqp_basic_properties_t properties{};
                const auto published = co_await channel.publish("", "q", properties, "body");
                if (!published) {
                    out.failed = "publish: " + published.error().to_string();
                    co_return out;
                }
                break;
            }
            case CloseChannel: {
                const auto closed = co_await channel.close();
                if (!answered(*seen, out, closed, AMQP_CHANNEL_CLOSE_OK_METHOD, "channel close"))
                    co_return out;
                break;
            }
            case CloseConnection: {
                const auto closed = co_await connection->close();
                if (!answered(*seen, out, closed, AMQP_CONNECTION_CLOSE_OK_METHOD, "close"))
                    co_return out;
                break;
            }
        }
    }
    co_return out;
}

// What the driver's client sees when the I/O fails at step `cut`: the core's
// events of the steps before and of the cut, told to the handlers, the
// consumer and the waiters. A step whose client does not wait is followed
// by the next one's, which the end refuses.
std::vector<broker::Seen> seen_when_cut(const std::vector<Step>& script, std::size_t cut) {
    std::vector<broker::Seen> expected;
    for (std::size_t step = 0; step < cut; ++step) {
        expected.insert(expected.end(), script[step].seen.begin(), script[step].seen.end());
    }
    expected.insert(expected.end(), script[cut].cut.begin(), script[cut].cut.end());
    if (script[cut].does == broker::ClientDoes::Publish) expected.push_back(broker::reply_error());
    return broker::without_channel_ends(std::move(expected));
}

TEST(AmqpDriver, TheWholeCycleAgainstTheScript) {
    test::AsyncRuntime rt;
    const auto script = publish_cycle();
    ScriptedPeer peer(script, SIZE_MAX, Cut::Close);
    auto seen = std::make_shared<Observed>();
    const auto outcome = rt.run(run_script(settings(peer.port()), script, seen), 20s);
    EXPECT_EQ(outcome.failed, "");
    std::vector<broker::Seen> expected;
    for (const auto& step : script)
        expected.insert(expected.end(), step.seen.begin(), step.seen.end());
    EXPECT_EQ(seen->all(), broker::without_channel_ends(expected));
    EXPECT_TRUE(test::eventually([&] { return outcome.connection.expired(); }, 5s));
}

// Wherever the I/O fails, the caller gets an error (or, for the very last
// step, a close that the end of the connection completes), the handlers,
// the consumer and the waiters are told what the core tells, nothing waits
// for ever, and the connection is freed.
TEST(AmqpDriver, TheIoFailsAtEveryStep) {
    const auto script = publish_cycle();
    for (std::size_t step = 0; step < script.size(); ++step) {
        for (const Cut how : {Cut::Close, Cut::Reset, Cut::HalfReply}) {
            SCOPED_TRACE(fmt::format("step {}, {}", step, name(how)));
            test::AsyncRuntime rt;
            ScriptedPeer peer(script, step, how);
            auto seen = std::make_shared<Observed>();
            const auto outcome = rt.run(
                run_script(settings(peer.port(), {.open_deadline = 5s, .reply_deadline = 5s}),
                           script, seen),
                20s);
            if (step + 1 < script.size()) {
                EXPECT_NE(outcome.failed, "");
                if (step < 3) {
                    EXPECT_TRUE(outcome.failed.starts_with("open: ")) << outcome.failed;
                }
            } else {
                EXPECT_EQ(outcome.failed, "");
            }
            EXPECT_EQ(seen->all(), seen_when_cut(script, step));
            EXPECT_TRUE(test::eventually([&] { return outcome.connection.expired(); }, 5s));
        }
    }
}

TEST(AmqpDriver, APeerThatAcceptsAndStaysSilentMeetsTheOpenDeadline) {
    test::AsyncRuntime rt;
    ScriptedPeer peer({{1, ""}}, SIZE_MAX, Cut::Close);
    const auto began = std::chrono::steady_clock::now();
    const auto error = rt.run(
        [](ConnectionSettings s) -> asio::awaitable<std::string> {
            auto opened = co_await Connection::open(std::move(s));
            co_return opened ? "" : opened.error().to_string();
        }(settings(peer.port(), {.open_deadline = 300ms})),
        20s);
    EXPECT_EQ(error, "AMQP connection open error: no connection.open-ok within 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST(AmqpDriver, APeerThatGoesSilentIsDetectedAfterTwoHeartbeatIntervals) {
    test::AsyncRuntime rt;
    ScriptedPeer peer(
        {{1, broker::start()}, {1, broker::tune(2047, 131072, 1)}, {2, broker::open_ok()}},
        SIZE_MAX, Cut::Close);
    auto opened = rt.run(Connection::open(settings(peer.port())));
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)->tuning().heartbeat, 1);
    EXPECT_TRUE(test::eventually([&] { return !(*opened)->is_open(); }, 10s));
}

TEST(AmqpDriver, AMethodWithoutAReplyMeetsTheReplyDeadline) {
    test::AsyncRuntime rt;
    auto script = publish_cycle();
    script.resize(3);
    script.push_back({1, ""});  // channel.open, never answered
    ScriptedPeer peer(script, SIZE_MAX, Cut::Close);
    const auto error = rt.run(
        [](ConnectionSettings s) -> asio::awaitable<std::string> {
            auto opened = co_await Connection::open(std::move(s));
            if (!opened) co_return opened.error().to_string();
            auto channel = co_await (*opened)->open_channel();
            co_return channel ? "" : channel.error().to_string();
        }(settings(peer.port(), {.reply_deadline = 300ms})),
        20s);
    EXPECT_EQ(error,
              "AMQP channel open error: no reply to channel.open on channel 1 within 300 ms");
}

}  // namespace
}  // namespace quarn::amqp
