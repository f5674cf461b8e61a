/*
 * Drives a ProtocolCore over one socket: bytes read, timer ticks and callers' requests go into the
 * core, and after each of them after_core writes the core's output and passes on its events.
 * Socket, timer, core and recipients belong to the strand, so code from other threads must hop
 * there first, as call and open_channel do. Opening races the connect against the open deadline,
 * then lets the read loop carry the handshake until the core leaves that phase. When the core
 * ends, pending output gets a short grace before the socket closes.
 */
#include "quarn_rabbitmq/connection.hpp"

#include "quarn_rabbitmq/endpoints.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core.hpp"
#include "quarn_observability/log.hpp"
#include "quarn_sync/awaitable.hpp"
#include "quarn_sync/lookup.hpp"
#include "quarn_sync/run_on.hpp"
#include "reply_box.hpp"
#include "transport.hpp"

namespace quarn::amqp {

namespace {

using asio::ip::tcp;
using detail::Clock;
using detail::ProtocolCore;
using sync::use_tuple;
constexpr std::string_view kLogTarget = "quarn_rabbitmq";
constexpr auto kLastWriteGrace = std::chrono::seconds(1);

// Relaxed order is enough throughout, since the number guards no other data.
std::atomic<std::size_t> g_open_connections{0};

}  // namespace

std::size_t open_connections() noexcept {
    return g_open_connections.load(std::memory_order_relaxed);
}

// The strand takes its executor from the socket before the socket is moved into the transport, and
// the timer is built on the strand. Members initialise in declaration order, so strand_ has to
// stay declared ahead of both.
Connection::Connection(tcp::socket socket, std::unique_ptr<ProtocolCore> core)
    : strand_(asio::make_strand(socket.get_executor())),
      transport_(std::make_unique<detail::Transport>(std::move(socket))),
      core_(std::move(core)),
      timer_(strand_) {}

// Covers a connection destroyed without close_socket having run; counted_ is false if it did, or
// if the connection never opened.
Connection::~Connection() {
    if (counted_) g_open_connections.fetch_sub(1, std::memory_order_relaxed);
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, AmqpError>> Connection::open(
    ConnectionSettings settings) {
    const auto executor = co_await asio::this_coro::executor;
    auto core = std::make_unique<ProtocolCore>(settings, Clock::now());
    std::shared_ptr<Connection> connection(new Connection(tcp::socket(executor), std::move(core)));
    // Read before the host is moved out of the settings below.
    connection->node_ = Endpoint{settings.host, settings.port}.text();
    // On the strand: the timer, the socket and the core are its alone.
    auto opened = co_await sync::run_on(
        connection->strand_, connection->open_on_strand(std::move(settings.host), settings.port,
                                                        std::move(settings.tls)));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return connection;
}

asio::awaitable<std::expected<void, AmqpError>> Connection::open_on_strand(
    std::string host, std::uint16_t port, std::optional<TlsSettings> tls) {
    using namespace asio::experimental::awaitable_operators;
    // Started ahead of the connect, because it is this loop's tick that lets the core notice the
    // open deadline while look-up, TCP or TLS still hangs.
    asio::co_spawn(strand_, timer_loop(), asio::detached);
    // The deadline ends the core, which answers the box, and so cuts the
    // connect short wherever it is (look-up, TCP, TLS). A box takes one wait.
    opening_ = std::make_shared<detail::ReplyBox>();
    // The first to finish cancels the other. connect returns its failure as a value and does not
    // throw, so a failed connect also finishes the race, with index 0. Index 1 means the core left
    // the handshake phase first.
    auto raced = co_await (connect(std::move(host), port, std::move(tls)) ||
                           opening_->async_wait(use_tuple));
    if (raced.index() == 0 && core_->phase() == ProtocolCore::Phase::Handshake) {
        if (auto connected = std::get<0>(std::move(raced)); !connected) {
            core_->fail(std::move(connected.error()));
            after_core();
        } else {
            boost::system::error_code ignored;
            transport_->socket().set_option(tcp::no_delay(true), ignored);
            // The writer tries the socket directly before it waits (see flush_core).
            transport_->socket().non_blocking(true, ignored);
            opening_ = std::make_shared<detail::ReplyBox>();
            // A local copy is needed because after_core empties opening_ when it answers the box,
            // possibly before the wait below begins.
            const auto opening = opening_;
            asio::co_spawn(strand_, read_loop(), asio::detached);
            after_core();  // the protocol header
            co_await opening->async_wait(use_tuple);
        }
    }
    opening_.reset();
    // The box says only that the handshake phase is over, in success or failure; the phase decides
    // which, and the core's failure gives the reason.
    if (core_->phase() != ProtocolCore::Phase::Open) {
        co_return std::unexpected(
            core_->failure().value_or(AmqpError{ErrorKind::ConnectionOpen, "connection lost"}));
    }
    start();
    co_return std::expected<void, AmqpError>{};
}

asio::awaitable<std::expected<void, AmqpError>> Connection::connect(
    std::string host, std::uint16_t port, std::optional<TlsSettings> tls) {
    // Side by side with other look-ups; the open deadline ends the wait.
    auto endpoints = co_await sync::lookup_host(host, port);
    if (!endpoints) co_return std::unexpected(AmqpError{ErrorKind::Network, endpoints.error()});
    auto [cec, endpoint] =
        co_await asio::async_connect(transport_->socket(), *endpoints, use_tuple);
    if (cec) co_return std::unexpected(AmqpError{ErrorKind::Network, cec.message()});
    if (tls) {
        // Has to come before the handshake, which needs the TLS settings and the host name to
        // check the peer.
        if (auto refused = transport_->use_tls(*tls, host)) {
            co_return std::unexpected(AmqpError{ErrorKind::ConnectionOpen, "TLS: " + *refused});
        }
        if (const auto ec = co_await transport_->tls_handshake()) {
            co_return std::unexpected(
                AmqpError{ErrorKind::ConnectionOpen, "TLS handshake: " + ec.message()});
        }
    }
    co_return std::expected<void, AmqpError>{};
}

// The kind depends on the phase, so this must be called before the core is told to fail. The
// broker hanging up gives ConnectionOpen, "connection lost: closed by the broker", during the
// handshake and Network, "connection closed by the broker", after it.
AmqpError Connection::io_error(const boost::system::error_code& ec) const {
    const bool eof = ec == asio::error::eof;
    if (core_->phase() == ProtocolCore::Phase::Handshake) {
        return {ErrorKind::ConnectionOpen,
                fmt::format("connection lost: {}", eof ? "closed by the broker" : ec.message())};
    }
    return {ErrorKind::Network, eof ? "connection closed by the broker" : ec.message()};
}

void Connection::start() {
    // Stored before the release of open_, so a thread that sees open_ as true through an acquire
    // load also sees the tuning.
    tuning_ = core_->tuning();
    open_.store(true, std::memory_order_release);
    counted_ = true;
    g_open_connections.fetch_add(1, std::memory_order_relaxed);
}

// The loops hold the connection until it ends; they run from the connect
// on, through the handshake and after it.
asio::awaitable<void> Connection::read_loop() {
    const auto self = shared_from_this();
    std::array<char, 64 * 1024> buffer;
    while (core_->phase() != ProtocolCore::Phase::Ended) {
        auto [ec, n] = co_await transport_->read_some(asio::buffer(buffer));
        const auto phase = core_->phase();
        if (ec) {
            core_->fail(io_error(ec));
        } else {
            // The view points into the buffer that the next read overwrites, so the core must be
            // done with it, or have copied it, when receive returns.
            core_->receive(std::string_view(buffer.data(), n), Clock::now());
        }
        // The end of the handshake brings the heartbeat's deadlines.
        after_core(core_->phase() != phase);
    }
}

asio::awaitable<void> Connection::timer_loop() {
    const auto self = shared_from_this();
    while (core_->phase() != ProtocolCore::Phase::Ended) {
        // With no deadline pending the timer is set to the far end of the clock and sleeps until
        // cancelled. armed_ remembers the time chosen, for flush_core to compare new deadlines
        // with.
        armed_ = core_->next_wake().value_or(Clock::time_point::max());
        timer_.expires_at(armed_);
        auto [ec] = co_await timer_.async_wait(use_tuple);
        // A cancelled wait only means an earlier deadline came up: re-armed.
        if (ec || core_->phase() == ProtocolCore::Phase::Ended) continue;
        core_->tick(Clock::now());
        after_core();
    }
}

// Must follow each call that may change the core, or its frames stay unsent and its events unseen.
// Output goes first, so it is on its way before a handler or a resumed task adds more.
void Connection::after_core(bool deadline_added) {
    flush_core(deadline_added);
    act_on_events();
    // The box is taken out of opening_ before it is answered, so an after_core reached from the
    // resumed opener does not answer it twice. The method number is only a filler: the opener
    // looks at the phase.
    if (opening_ && core_->phase() != ProtocolCore::Phase::Handshake) {
        std::exchange(opening_, nullptr)
            ->fulfil(AMQP_CONNECTION_OPEN_OK_METHOD, detail::ReplySink::Resume::now);
    }
}

// The handlers and consumers first, in the core's order: they only record
// or hand on, and never wait. Then a closed channel's recipients go (a new
// channel may take its number), and last, with the core idle, the replies:
// a waiting task resumed there may call into this connection again.
void Connection::act_on_events() {
    using namespace detail::event;
    std::vector<Replied> replies;
    std::vector<std::uint16_t> closed;
    // Returns null for a channel without recipients, and events for such a channel are then passed
    // over.
    const auto of = [this](std::uint16_t channel) -> Recipients* {
        const auto it = recipients_.find(channel);
        return it == recipients_.end() ? nullptr : &it->second;
    };
    const auto handler = [&of](std::uint16_t channel) -> ChannelHandler* {
        auto* r = of(channel);
        return r != nullptr ? r->handler.get() : nullptr;
    };
    for (auto& event : core_->take_events()) {
        if (auto* e = std::get_if<Replied>(&event)) {
            replies.push_back(std::move(*e));
        } else if (auto* d = std::get_if<Delivered>(&event)) {
            if (auto* to = of(d->channel); to != nullptr && to->on_delivery) {
                to->on_delivery(std::move(d->delivery));
            }
        } else if (const auto* a = std::get_if<Acked>(&event)) {
            if (auto* h = handler(a->channel)) h->on_ack(a->delivery_tag, a->multiple);
        } else if (const auto* n = std::get_if<Nacked>(&event)) {
            if (auto* h = handler(n->channel)) h->on_nack(n->delivery_tag, n->multiple);
        } else if (const auto* back = std::get_if<Returned>(&event)) {
            if (auto* h = handler(back->channel)) {
                h->on_return(back->reply_code, back->reply_text, back->exchange, back->routing_key);
            }
        } else if (const auto* f = std::get_if<Flow>(&event)) {
            if (auto* h = handler(f->channel)) h->on_flow(f->active);
        } else if (const auto* c = std::get_if<Cancelled>(&event)) {
            if (auto* h = handler(c->channel)) h->on_cancel(c->consumer_tag);
        } else if (const auto* gone = std::get_if<ChannelClosed>(&event)) {
            // by_broker is empty when the channel went for another reason, such as our own close;
            // on_close is then not called.
            if (auto* h = handler(gone->channel); h != nullptr && gone->by_broker) {
                const BrokerClose& why = *gone->by_broker;
                h->on_close(gone->channel, why.reply_code, why.reply_text, why.class_id,
                            why.method_id);
            }
            // Only noted here, so that later events of the same batch, such as the end of its
            // consumer, still find the recipients.
            closed.push_back(gone->channel);
        } else if (const auto* ended = std::get_if<ConsumerEnded>(&event)) {
            if (auto* to = of(ended->channel)) {
                // Both callbacks are dropped, and on_end is taken out before it is called, so it
                // runs at most once per consumer.
                to->on_delivery = nullptr;
                if (auto on_end = std::exchange(to->on_end, nullptr)) on_end();
            }
        } else if (const auto* b = std::get_if<Blocked>(&event)) {
            if (b->blocked) {
                QP_WARN(kLogTarget, "connection blocked by the broker: {}", b->reason);
            } else {
                QP_INFO(kLogTarget, "connection unblocked");
            }
        }
    }
    for (const std::uint16_t channel : closed) recipients_.erase(channel);
    for (auto& reply : replies) {
        reply.sink->fulfil(std::move(reply.value), detail::ReplySink::Resume::now);
    }
}

// Runs on the strand, from the step call makes before sending. The core decides first: if it
// refuses, the callbacks already stored for the channel stay untouched. The channel's handler is
// kept in either case.
bool Connection::install_consumer(std::uint16_t channel, DeliveryCallback on_delivery,
                                  StreamEndCallback on_end) {
    if (!core_->install_consumer(channel)) return false;
    auto& r = recipients_[channel];
    r.on_delivery = std::move(on_delivery);
    r.on_end = std::move(on_end);
    return true;
}

void Connection::flush_core(bool deadline_added) {
    if (core_->has_output()) {
        auto frames = core_->take_output();
        if (writing_) {
            // Writing directly now would put these bytes in the middle of the write under way.
            outbox_ += frames;
        } else {
            // The kernel usually takes the frames at once: writing them here
            // spares the hand-off of an asynchronous write's completion to
            // another worker. The rest, or an error, goes the asynchronous
            // way, which reports the error from its own handler.
            boost::system::error_code ec;
            const std::size_t written = transport_->write_now(asio::buffer(frames), ec);
            if (ec || written != frames.size()) {
                // Keeps the part not yet written: with 600 of 1000 bytes gone, bytes 600 to 999
                // are queued. After an error the whole string is queued, and the asynchronous
                // write meets the error itself.
                outbox_.assign(frames, ec ? 0 : written);
                write_next();
            }
        }
    }
    if (core_->phase() == ProtocolCore::Phase::Ended) {
        open_.store(false, std::memory_order_release);
        if (!writing_) {
            // Wakes the timer loop, which sees the ended phase and returns, letting go of its hold
            // on the connection.
            timer_.cancel();
            close_socket();
            return;
        }
        // The last frames (a close-ok) leave before the socket closes, but a
        // peer that reads nothing more does not keep it open.
        if (!close_armed_) {
            // Armed once only: setting the timer again on a later pass would cancel the running
            // wait and push the close further away.
            close_armed_ = true;
            timer_.expires_after(kLastWriteGrace);  // ends the timer loop's wait
            timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
                if (!ec) self->close_socket();
            });
        }
        return;
    }
    if (deadline_added) {
        // Waking the loop pays only for an earlier deadline. If it sleeps for 15 s more, a
        // deadline in 10 s cancels the wait, while one in 30 s is picked up when the loop next
        // arms itself.
        if (const auto wake = core_->next_wake(); wake && *wake < armed_) timer_.cancel();
    }
}

// One write at a time; what was queued meanwhile goes in the next one. A
// plain handler rather than a task: this runs for every frame sent.
void Connection::write_next() {
    // Must not be entered while a write is in progress; writing_ makes flush_core queue instead
    // until the handler below clears it.
    writing_ = true;
    auto out = std::make_shared<std::string>();
    // The bytes move to a string that the completion handler keeps alive, and outbox_ is left
    // empty to collect what comes meanwhile.
    out->swap(outbox_);
    transport_->write_all(
        asio::buffer(*out),
        asio::bind_executor(strand_, [self = shared_from_this(), out](
                                         const boost::system::error_code& ec, std::size_t) {
            self->writing_ = false;
            if (ec) {
                self->core_->fail(self->io_error(ec));
                self->after_core();
            } else if (!self->outbox_.empty()) {
                // Asked before the ended phase, so frames queued during the last write, such as a
                // close-ok, still leave before the socket closes.
                self->write_next();
            } else if (self->core_->phase() == ProtocolCore::Phase::Ended) {
                self->close_socket();
            }
        }));
}

void Connection::close_socket() {
    // May be reached several times, from the grace timer as well as from a finished write; the
    // exchange takes the connection off the count only once.
    if (std::exchange(counted_, false)) g_open_connections.fetch_sub(1, std::memory_order_relaxed);
    transport_->close();
}

// Sends a synchronous method and waits for `expected`. The box is shared between the caller and
// the core, so it outlives whichever lets go first.
asio::awaitable<std::expected<void, AmqpError>> Connection::call(std::uint16_t channel,
                                                                 std::string payload,
                                                                 amqp_method_number_t expected,
                                                                 BeforeCall before) {
    auto box = std::make_shared<detail::ReplyBox>();
    on_strand([channel, payload = std::move(payload), expected, before = std::move(before),
               box](Connection& self) {
        // A refusal, from `before` or from the core, means no reply will come for this box, so it
        // is answered here; otherwise the wait below would not end.
        std::optional<AmqpError> refused = before ? before(self) : std::nullopt;
        if (!refused) refused = self.core_->call(channel, payload, expected, box, Clock::now());
        // Passes true because the call has just added a reply deadline, which may be earlier than
        // the one the timer sleeps for.
        self.after_core(true);
        if (refused) {
            box->fulfil(std::unexpected(std::move(*refused)), detail::ReplySink::Resume::later);
        }
    });
    auto [ec, reply] = co_await box->async_wait(use_tuple);
    // Here the wait itself failed, for instance by cancellation; an error from the broker or the
    // core comes in the reply instead.
    if (ec) co_return std::unexpected(AmqpError{ErrorKind::InternalCommunication, ec.message()});
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, AmqpError>{};
}

asio::awaitable<std::expected<void, AmqpError>> Connection::close() {
    amqp_connection_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = bytes_of("OK");
    auto payload = encode_method(AMQP_CONNECTION_CLOSE_METHOD, &close);
    if (!payload) co_return std::unexpected(payload.error());
    // Channel 0 is the protocol's channel for methods about the connection itself.
    auto reply = co_await call(0, std::move(*payload), AMQP_CONNECTION_CLOSE_OK_METHOD);
    if (!reply)
        co_return std::unexpected(AmqpError{ErrorKind::ConnectionClose, reply.error().text});
    co_return std::expected<void, AmqpError>{};
}

asio::awaitable<std::expected<Channel, AmqpError>> Connection::open_channel(
    std::shared_ptr<ChannelHandler> handler) {
    auto box = std::make_shared<detail::ReplyBox>();
    // Written on the strand before the reply can come, read once it came.
    auto opened = std::make_shared<std::optional<ProtocolCore::OpenedChannel>>();
    on_strand([handler = std::move(handler), box, opened](Connection& self) mutable {
        auto taken = self.core_->open_channel(box, Clock::now());
        // The recipients are in place before after_core sends channel.open, so events for the new
        // channel find a handler. Without one from the caller the default handler logs them.
        if (taken) {
            self.recipients_[taken->id].handler =
                handler ? std::move(handler) : std::make_shared<ChannelHandler>();
        }
        self.after_core(true);
        if (taken) {
            *opened = std::move(*taken);
        } else {
            box->fulfil(std::unexpected(std::move(taken.error())),
                        detail::ReplySink::Resume::later);
        }
    });
    auto [ec, reply] = co_await box->async_wait(use_tuple);
    if (ec) co_return std::unexpected(AmqpError{ErrorKind::ChannelOpen, ec.message()});
    if (!reply) co_return std::unexpected(AmqpError{ErrorKind::ChannelOpen, reply.error().text});
    // `opened` is filled whenever the core accepted the request, and a refusal has returned above
    // with its error, so the dereference is valid here.
    co_return Channel(shared_from_this(), (*opened)->id, std::move((*opened)->life));
}

// On the strand: frames for a channel that has gone since are dropped.
void Connection::send_on_channel(std::uint16_t channel, std::string frames) {
    // Flushed right after, so with no write in progress the frames are tried on the socket within
    // this call.
    core_->send_on_channel(channel, std::move(frames), Clock::now());
    after_core();
}

}  // namespace quarn::amqp
