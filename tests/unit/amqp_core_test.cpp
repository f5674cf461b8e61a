// The broker protocol without a socket: scripted broker frames and a clock
// in, the client's frames and the core's events out.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "broker_frames.hpp"
#include "core.hpp"

namespace quarn::amqp::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace broker = test::broker;

// Keeps every reply it is given.
struct Replies : ReplySink {
    // A list rather than one slot, so that a second answer to the same waiter shows up as a size
    // of 2.
    std::vector<Value> got;
    void fulfil(Value value, Resume) override { got.push_back(std::move(value)); }
};

// What the broker tells a channel on its own, as text.
struct Events {
    // Lines add up over a whole test, so a later check lists the earlier ones too unless the test
    // clears them.
    std::vector<std::string> seen;
    void add(const CoreEvent& event) {
        using namespace event;
        // A channel closed at the client's own request has no `by_broker` and leaves no line here.
        // Replies, deliveries and ended consumers leave none either; the fixture's settle()
        // handles those.
        if (const auto* c = std::get_if<ChannelClosed>(&event); c && c->by_broker) {
            seen.push_back(fmt::format("close {} {} {}", c->channel, c->by_broker->reply_code,
                                       c->by_broker->reply_text));
        } else if (const auto* x = std::get_if<Cancelled>(&event)) {
            seen.push_back("cancel " + x->consumer_tag);
        } else if (const auto* f = std::get_if<Flow>(&event)) {
            seen.push_back(fmt::format("flow {}", f->active));
        } else if (const auto* a = std::get_if<Acked>(&event)) {
            seen.push_back(fmt::format("ack {}", a->delivery_tag));
        } else if (const auto* n = std::get_if<Nacked>(&event)) {
            seen.push_back(fmt::format("nack {}", n->delivery_tag));
        } else if (const auto* r = std::get_if<Returned>(&event)) {
            seen.push_back(
                fmt::format("return {} {} {}", r->reply_code, r->reply_text, r->routing_key));
        } else if (const auto* b = std::get_if<Blocked>(&event)) {
            seen.push_back(b->blocked ? "blocked " + b->reason : "unblocked");
        }
    }
};

// Plays the driver around a ProtocolCore: bytes, ticks and failures go in through receive(),
// tick() and fail(), which hand the resulting events on, and written() takes what the core wants
// to send. The time is an argument throughout, so deadlines are tested without sleeping.
class Core : public ::testing::Test {
  protected:
    // The start of every test's clock; deadlines are written as offsets from it.
    const TimePoint t0 = TimePoint{} + 1000h;

    ConnectionSettings settings(ClientLimits limits = {}) const {
        // The 30 is the heartbeat this side asks for. The lower value wins: a broker offering 60
        // gets 30, one offering 10 gets 10.
        return {"broker", 5672, "pellofin_vhost", "guest", "s3cret", 30, limits, {}};
    }

    // Replaces the core but leaves `events_`, `deliveries_` and `ended_` as they are. A test that
    // loops over several cores must reset whichever of these it checks.
    void make(ClientLimits limits = {}) {
        core_ = std::make_unique<ProtocolCore>(settings(limits), t0);
    }

    // A core past connection.open-ok, its handshake's frames taken.
    void make_open(std::uint16_t heartbeat = 60, ClientLimits limits = {}) {
        make(limits);
        // All three broker replies arrive in one piece, so the core must work through start, tune
        // and open-ok in a single call.
        receive(broker::start() + broker::tune(2047, 131072, heartbeat) + broker::open_ok(), t0);
        // A failed ASSERT in a helper leaves the helper, not the test that called it.
        ASSERT_EQ(core_->phase(), ProtocolCore::Phase::Open);
        // Drops the handshake's output, so that the next written() shows just what the test itself
        // caused.
        written();
    }

    // Channel `n` open (open-ok received), with a consumer that keeps deliveries.
    std::shared_ptr<ChannelLife> open_channel(std::uint16_t n = 1) {
        auto replies = std::make_shared<Replies>();
        auto opened = core_->open_channel(replies, t0);
        EXPECT_TRUE(opened);
        if (!opened) return nullptr;
        EXPECT_EQ(opened->id, n);
        receive(broker::channel_open_ok(n), t0);
        EXPECT_THAT(replies->got, ElementsAre(Replies::Value(AMQP_CHANNEL_OPEN_OK_METHOD)));
        // With a consumer in place, the end of the channel also brings a ConsumerEnded event,
        // which the tests count in `ended_`.
        EXPECT_TRUE(core_->install_consumer(n));
        written();
        return opened->life;
    }

    // The core's inputs as the driver gives them: each followed by taking
    // the events it brought.
    void receive(std::string_view bytes, TimePoint now) {
        core_->receive(bytes, now);
        settle();
    }
    void tick(TimePoint now) {
        core_->tick(now);
        settle();
    }
    void fail(AmqpError error) {
        core_->fail(std::move(error));
        settle();
    }
    // Does the driver's half of the work: the core queues events, and sinks are fulfilled here,
    // after the core has returned. The event is recorded first because the branches below move its
    // contents out.
    void settle() {
        for (auto& event : core_->take_events()) {
            events_->add(event);
            if (auto* replied = std::get_if<event::Replied>(&event)) {
                replied->sink->fulfil(std::move(replied->value), ReplySink::Resume::now);
            } else if (auto* delivered = std::get_if<event::Delivered>(&event)) {
                deliveries_.push_back(std::move(delivered->delivery));
            } else if (std::holds_alternative<event::ConsumerEnded>(event)) {
                // Counted rather than flagged, so that a stream ended twice is noticed.
                ++ended_;
            }
        }
    }

    // Taking the output empties it, so two calls in a row do not see the same frame twice.
    std::vector<Frame> written() { return broker::frames_of(core_->take_output()); }

    std::vector<amqp_method_number_t> written_methods() {
        std::vector<amqp_method_number_t> ids;
        for (const auto& f : written()) ids.push_back(broker::method_id(f));
        return ids;
    }

    // Checks the kind exactly and the text by substring. The two ASSERTs come first because the
    // failure is dereferenced after them.
    void expect_failed(ErrorKind kind, std::string_view text) {
        ASSERT_EQ(core_->phase(), ProtocolCore::Phase::Ended);
        ASSERT_TRUE(core_->failure());
        EXPECT_EQ(core_->failure()->kind, kind) << core_->failure()->text;
        EXPECT_THAT(core_->failure()->text, HasSubstr(std::string(text)));
    }

    std::unique_ptr<ProtocolCore> core_;
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
    std::vector<Delivery> deliveries_;
    int ended_ = 0;
    // A member, so that it outlives the method pointers that client_method hands to a test body.
    DecodePool pool_;
};

// ---- the handshake ----

TEST_F(Core, HandshakeSendsTheHeaderLogsInTunesAndOpensTheVirtualHost) {
    make();
    // The header is there before any broker byte was received, since in AMQP the client speaks
    // first.
    EXPECT_TRUE(core_->take_output().starts_with(kProtocolHeader));

    receive(broker::start(), t0);
    auto frames = written();
    ASSERT_EQ(frames.size(), 1u);
    const auto* start_ok = broker::client_method<amqp_connection_start_ok_t>(frames[0], pool_);
    ASSERT_NE(start_ok, nullptr);
    EXPECT_EQ(text_of(start_ok->mechanism), "PLAIN");
    // PLAIN's response is NUL, user, NUL, password: 1 + 5 + 1 + 6 = 13 bytes. The length is
    // spelled out because the literal begins with a NUL and would otherwise read as empty.
    EXPECT_EQ(text_of(start_ok->response), std::string_view("\0guest\0s3cret", 13));
    // Without this capability the broker drops a consumer in silence.
    ASSERT_EQ(start_ok->client_properties.num_entries, 1);
    // The value of this entry is itself a table, with one boolean per capability.
    const auto& capabilities = start_ok->client_properties.entries[0];
    EXPECT_EQ(text_of(capabilities.key), "capabilities");
    std::vector<std::string> advertised;
    for (int i = 0; i < capabilities.value.value.table.num_entries; ++i) {
        const auto& entry = capabilities.value.value.table.entries[i];
        // A capability listed as false would not be advertised, so it is left out of the
        // comparison.
        if (entry.value.kind == AMQP_FIELD_KIND_BOOLEAN && entry.value.value.boolean != 0) {
            advertised.emplace_back(text_of(entry.key));
        }
    }
    EXPECT_THAT(advertised, ::testing::UnorderedElementsAre("authentication_failure_close",
                                                            "consumer_cancel_notify"));

    receive(broker::tune(0, 0, 60), t0);
    frames = written();
    // One tune brings two frames: the client sends connection.open right behind tune-ok, with no
    // broker reply in between.
    ASSERT_EQ(frames.size(), 2u);
    const auto* tune_ok = broker::client_method<amqp_connection_tune_ok_t>(frames[0], pool_);
    ASSERT_NE(tune_ok, nullptr);
    EXPECT_EQ(tune_ok->frame_max, 131072u);  // the broker's 0 is no limit: ours holds
    EXPECT_EQ(tune_ok->heartbeat, 30);       // the lower of the two
    const auto* open = broker::client_method<amqp_connection_open_t>(frames[1], pool_);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(text_of(open->virtual_host), "pellofin_vhost");
    // Sending connection.open is not enough; the phase changes when open-ok arrives.
    EXPECT_EQ(core_->phase(), ProtocolCore::Phase::Handshake);

    receive(broker::open_ok(), t0);
    EXPECT_EQ(core_->phase(), ProtocolCore::Phase::Open);
}

TEST_F(Core, HandshakeBytesMayArriveOneAtATime) {
    make();
    core_->take_output();
    // The one-byte views mean every frame header, payload and end byte is split, so the core has
    // to keep partial frames between calls.
    for (const char c : broker::handshake()) receive(std::string_view(&c, 1), t0);
    EXPECT_EQ(core_->phase(), ProtocolCore::Phase::Open);
}

TEST_F(Core, TuneValuesAreNegotiatedAndTooSmallFramesRefused) {
    struct Case {
        std::uint32_t offered;
        std::optional<std::uint32_t> settled;  // nullopt: refused
    };
    // The result is the smaller of the offer and this side's 131072, with 0 meaning no limit: an
    // offer of 65536 stays, while 1 << 20 (1048576) comes down to 131072. The pair 4096 and 4095
    // pins the lower bound from both sides.
    for (const auto& c :
         {Case{0, 131072}, Case{4096, 4096}, Case{65536, 65536}, Case{1u << 20, 131072},
          Case{4095, std::nullopt}, Case{7, std::nullopt}, Case{1, std::nullopt}}) {
        SCOPED_TRACE(c.offered);
        make();
        receive(broker::start() + broker::tune(0, c.offered, 0), t0);
        if (!c.settled) {
            // The refusal comes at the tune, so the open-ok below is skipped for these cases.
            expect_failed(ErrorKind::ConnectionOpen, "below the protocol's minimum of 4096");
            continue;
        }
        receive(broker::open_ok(), t0);
        EXPECT_EQ(core_->tuning().frame_max, *c.settled);
    }
}

// A refused login is a connection.close right after start-ok; the broker
// may close at any other step too. The client answers close-ok every time.
TEST_F(Core, ACloseDuringTheHandshakeIsAnOpenErrorWithTheBrokersReason) {
    // Three points to be closed at: while the client waits for start, for tune and for open-ok.
    const std::vector<std::string> before = {"", broker::start(),
                                             broker::start() + broker::tune(0, 0, 0)};
    for (std::size_t step = 0; step < before.size(); ++step) {
        SCOPED_TRACE(step);
        make();
        receive(before[step], t0);
        // Takes the header, start-ok and so on out of the way, so that close-ok is the one frame
        // left to compare below.
        core_->take_output();
        receive(broker::connection_close(403, "ACCESS_REFUSED - Login was refused"), t0);
        expect_failed(ErrorKind::ConnectionOpen, "403: ACCESS_REFUSED - Login was refused");
        EXPECT_THAT(written_methods(), ElementsAre(AMQP_CONNECTION_CLOSE_OK_METHOD));
    }
}

TEST_F(Core, AnythingElseDuringTheHandshakeEndsIt) {
    // In order: tune before start, open-ok with tune skipped, a method on a channel other than 0,
    // a content frame, and bytes that are not AMQP at all. The same body frame on channel 0 of an
    // open connection is a Network error instead; here the kind is ConnectionOpen.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {broker::tune(0, 0, 0), "unexpected connection.tune during the handshake"},
        {broker::start() + broker::open_ok(), "unexpected connection.open-ok"},
        {broker::channel_open_ok(1), "unexpected frame during the handshake"},
        {broker::body(0, "x"), "unexpected frame during the handshake"},
        {std::string("HTTP/1.1 400 Bad Request\r\n\r\n"), "frame"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        make();
        receive(bytes, t0);
        expect_failed(ErrorKind::ConnectionOpen, text);
    }
}

// ---- channels ----

TEST_F(Core, ChannelsOpenOnTheLowestFreeNumberAndCloseFromEitherSide) {
    make_open();
    const auto first = open_channel(1);
    const auto second = open_channel(2);

    // Closed by the client: close-ok ends it and frees its number.
    auto replies = std::make_shared<Replies>();
    amqp_channel_close_t close{};
    close.reply_text = bytes_of("OK");
    // call() returns an error when it refuses, so a false result means the method was queued and
    // `replies` will be answered.
    ASSERT_FALSE(core_->call(1, *encode_method(AMQP_CHANNEL_CLOSE_METHOD, &close),
                             AMQP_CHANNEL_CLOSE_OK_METHOD, replies, t0));
    EXPECT_THAT(written_methods(), ElementsAre(AMQP_CHANNEL_CLOSE_METHOD));
    receive(broker::channel_close_ok(1), t0);
    EXPECT_THAT(replies->got, ElementsAre(Replies::Value(AMQP_CHANNEL_CLOSE_OK_METHOD)));
    // `life` is the handle a channel's owner keeps; it turns closed with the channel, whichever
    // side closed it.
    EXPECT_TRUE(first->closed);
    EXPECT_EQ(ended_, 1);
    // Number 1 is free again while 2 is still in use, so the lowest free number is 1, not 3. The
    // new channel has a `life` of its own, and `first` stays closed.
    const auto reopened = open_channel(1);

    // Closed by the broker, with a method waiting: close-ok goes back, the
    // handler hears why, the waiter gets a channel close error.
    auto waiting = std::make_shared<Replies>();
    amqp_basic_qos_t qos{0, 10, 0};
    ASSERT_FALSE(core_->call(2, *encode_method(AMQP_BASIC_QOS_METHOD, &qos),
                             AMQP_BASIC_QOS_OK_METHOD, waiting, t0));
    written();
    receive(broker::channel_close(2, 404, "NOT_FOUND - no queue 'q'", 60, 20), t0);
    EXPECT_THAT(written_methods(), ElementsAre(AMQP_CHANNEL_CLOSE_OK_METHOD));
    // The earlier close of channel 1 is absent because the client asked for that one.
    EXPECT_THAT(events_->seen, ElementsAre("close 2 404 NOT_FOUND - no queue 'q'"));
    ASSERT_EQ(waiting->got.size(), 1u);
    EXPECT_EQ(waiting->got[0].error(),
              (AmqpError{ErrorKind::ChannelClose, "404: NOT_FOUND - no queue 'q'"}));
    EXPECT_TRUE(second->closed);
    // A channel close by the broker stays within its channel: channel 1 and the connection go on.
    EXPECT_FALSE(reopened->closed);
    EXPECT_EQ(core_->phase(), ProtocolCore::Phase::Open);

    // Its frames are dropped from then on; a call on it is refused.
    core_->send_on_channel(2, broker::body(2, "late"), t0);
    // A frame for a closed channel vanishes without an error, whereas call() has a waiter to
    // account for and so reports ChannelUsage.
    EXPECT_FALSE(core_->has_output());
    const auto refused = core_->call(2, *encode_method(AMQP_BASIC_QOS_METHOD, &qos),
                                     AMQP_BASIC_QOS_OK_METHOD, std::make_shared<Replies>(), t0);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, ErrorKind::ChannelUsage);
}

TEST_F(Core, FlowIsAnsweredBlockingIsOnlyReportedAndUnknownChannelsAreIgnored) {
    make_open();
    open_channel(1);
    receive(broker::flow(1, false), t0);
    const auto frames = written();
    ASSERT_EQ(frames.size(), 1u);
    const auto* ok = broker::client_method<amqp_channel_flow_ok_t>(frames[0], pool_);
    ASSERT_NE(ok, nullptr);
    // flow-ok repeats the state the broker asked for, here 0 for paused.
    EXPECT_EQ(ok->active, 0);
    EXPECT_THAT(events_->seen, ElementsAre("flow false"));

    // These two belong to the connection and have no reply in the protocol, which the empty output
    // further down confirms.
    receive(broker::blocked("low on memory") + broker::unblocked(), t0);
    EXPECT_THAT(events_->seen, ElementsAre("flow false", "blocked low on memory", "unblocked"));
    // Frames for channels never opened carry nothing this side keeps.
    receive(broker::deliver(9, 1) + broker::header(9, 3) + broker::body(9, "abc") +
                broker::channel_close_ok(9),
            t0);
    EXPECT_EQ(core_->phase(), ProtocolCore::Phase::Open);
    // The content on channel 9 was complete (3 bytes announced, 3 sent), yet it brought neither an
    // answer nor a delivery.
    EXPECT_FALSE(core_->has_output());
    EXPECT_TRUE(deliveries_.empty());
}

// A consumer the broker cancels (its queue deleted) ends its stream, so its
// owner starts over; the channel stays usable and cancel-ok goes back unless
// the broker asked for none.
TEST_F(Core, ABrokersCancelEndsTheConsumersStreamButNotTheChannel) {
    for (const bool nowait : {false, true}) {
        SCOPED_TRACE(nowait);
        make_open();
        // make_open() brings a new core but keeps the counter and the recorded lines, so both are
        // cleared for the second round.
        ended_ = 0;
        events_->seen.clear();
        const auto life = open_channel(1);
        // With `nowait` set the broker expects no cancel-ok, and sending one would be a frame it
        // did not ask for.
        receive(broker::cancel(1, "amq.ctag-1", nowait), t0);
        EXPECT_THAT(events_->seen, ElementsAre("cancel amq.ctag-1"));
        EXPECT_EQ(ended_, 1);
        EXPECT_FALSE(life->closed);
        if (nowait) {
            EXPECT_FALSE(core_->has_output());
        } else {
            EXPECT_THAT(written_methods(), ElementsAre(AMQP_BASIC_CANCEL_OK_METHOD));
        }
        // A late delivery has no consumer to reach; the connection lives on.
        receive(broker::deliver(1, 9) + broker::header(1, 1) + broker::body(1, "x"), t0);
        // The content is still read to its end, so its header and body do not count as frames out
        // of order; it is then dropped, and the stream is not ended a second time.
        EXPECT_TRUE(deliveries_.empty());
        EXPECT_EQ(ended_, 1);
        EXPECT_EQ(core_->phase(), ProtocolCore::Phase::Open);
    }
}

TEST_F(Core, ABrokersConnectionCloseIsAnsweredAndEndsEveryChannel) {
    make_open();
    const auto life = open_channel(1);
    auto waiting = std::make_shared<Replies>();
    amqp_basic_qos_t qos{0, 10, 0};
    ASSERT_FALSE(core_->call(1, *encode_method(AMQP_BASIC_QOS_METHOD, &qos),
                             AMQP_BASIC_QOS_OK_METHOD, waiting, t0));
    written();
    receive(broker::connection_close(320, "CONNECTION_FORCED - closed via management"), t0);
    // close-ok is still written although the core has ended, so the driver must send the remaining
    // output after a failure.
    EXPECT_THAT(written_methods(), ElementsAre(AMQP_CONNECTION_CLOSE_OK_METHOD));
    expect_failed(ErrorKind::ConnectionClose, "320: CONNECTION_FORCED - closed via management");
    EXPECT_TRUE(life->closed);
    EXPECT_EQ(ended_, 1);
    ASSERT_EQ(waiting->got.size(), 1u);
    // The waiter holds an error, not a value: no qos-ok will come on this connection.
    EXPECT_FALSE(waiting->got[0]);
}

// ---- contents ----

TEST_F(Core, ADeliveryIsAssembledFromItsFramesInAnySplit) {
    make_open();
    open_channel(1);
    // The first message announces 10 bytes and gets them as 3 + 4 + 3. The second announces 0, so
    // it is complete at its header and no body frame follows.
    const std::string bytes = broker::deliver(1, 7) + broker::header(1, 10, "corr-1", "replies") +
                              broker::body(1, "abc") + broker::body(1, "defg") +
                              broker::body(1, "hij") + broker::deliver(1, 8) + broker::header(1, 0);
    // Whole, byte by byte, and in fives. Five bytes are fewer than the 7 of a frame header, so
    // every header is split. The three passes share one channel, so each message must leave the
    // assembly ready for the next.
    for (const std::size_t chunk : {bytes.size(), std::size_t{1}, std::size_t{5}}) {
        SCOPED_TRACE(chunk);
        deliveries_.clear();
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            // substr stops at the end of the string, so the last chunk may be shorter.
            receive(std::string_view(bytes).substr(at, chunk), t0);
        }
        ASSERT_EQ(deliveries_.size(), 2u);
        EXPECT_EQ(deliveries_[0].delivery_tag, 7u);
        EXPECT_EQ(deliveries_[0].routing_key, "dispatch");
        EXPECT_EQ(deliveries_[0].correlation_id, "corr-1");
        EXPECT_EQ(deliveries_[0].reply_to, "replies");
        EXPECT_EQ(deliveries_[0].body, "abcdefghij");
        EXPECT_EQ(deliveries_[1].delivery_tag, 8u);
        EXPECT_EQ(deliveries_[1].body, "");
    }
}

// A quorum queue counts earlier deliveries in a header; whatever integer
// type carries it, the count is read, and anything else is no count.
TEST_F(Core, TheDeliveryCountIsReadFromTheHeaders) {
    make_open();
    open_channel(1);
    // Sets the union member that belongs to `kind`. The text case ignores `n` and carries "3",
    // which looks like a number but must not be read as one.
    const auto field = [](std::uint8_t kind, std::int64_t n) {
        amqp_field_value_t value{};
        value.kind = kind;
        if (kind == AMQP_FIELD_KIND_I64) value.value.i64 = n;
        if (kind == AMQP_FIELD_KIND_I32) value.value.i32 = static_cast<std::int32_t>(n);
        if (kind == AMQP_FIELD_KIND_U8) value.value.u8 = static_cast<std::uint8_t>(n);
        if (kind == AMQP_FIELD_KIND_UTF8) value.value.bytes = amqp::bytes_of("3");
        return value;
    };
    struct Case {
        const char* what;
        const char* key;
        amqp_field_value_t value;
        std::uint64_t count;
    };
    // A negative count becomes 0 instead of wrapping round to a huge unsigned value, and a
    // different header key has no influence.
    const std::vector<Case> cases{
        {"a long, as RabbitMQ sends it", "x-delivery-count", field(AMQP_FIELD_KIND_I64, 4), 4},
        {"an int", "x-delivery-count", field(AMQP_FIELD_KIND_I32, 2), 2},
        {"an octet", "x-delivery-count", field(AMQP_FIELD_KIND_U8, 1), 1},
        {"negative", "x-delivery-count", field(AMQP_FIELD_KIND_I64, -5), 0},
        {"text", "x-delivery-count", field(AMQP_FIELD_KIND_UTF8, 0), 0},
        {"another header", "x-death-count", field(AMQP_FIELD_KIND_I64, 7), 0},
    };
    std::uint64_t tag = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        deliveries_.clear();
        // The table built below points at this entry, so it must live until the header is encoded.
        amqp_table_entry_t entry{amqp::bytes_of(c.key), c.value};
        amqp_basic_properties_t p{};
        // The codec writes just the properties whose flag is set; without this one the table would
        // be left out of the frame.
        p._flags = AMQP_BASIC_HEADERS_FLAG;
        p.headers = amqp_table_t{1, &entry};
        const auto payload = amqp::encode_content_header(1, p);
        ASSERT_TRUE(payload);
        // The header announced a body of 1 byte, so the single "x" completes the message. The tag
        // goes up by one per case, as it would on a real channel.
        receive(broker::deliver(1, tag++) + broker::frame(amqp::FrameType::Header, 1, *payload) +
                    broker::body(1, "x"),
                t0);
        ASSERT_EQ(deliveries_.size(), 1u);
        EXPECT_EQ(deliveries_[0].delivery_count, c.count);
    }
}

TEST_F(Core, AReturnedMessageGoesToTheHandlerNotTheConsumer) {
    make_open();
    open_channel(1);
    // A return carries a content like a delivery does. The ack behind it shows that the content
    // was read to its end: a method arriving earlier would have ended the connection.
    receive(broker::returned(1, 312, "NO_ROUTE", "events") + broker::header(1, 2) +
                broker::body(1, "{}") + broker::ack(1, 1),
            t0);
    EXPECT_THAT(events_->seen, ElementsAre("return 312 NO_ROUTE events", "ack 1"));
    EXPECT_TRUE(deliveries_.empty());
    EXPECT_EQ(core_->phase(), ProtocolCore::Phase::Open);
}

// What a hostile or broken broker may send on an open channel. Each ends the
// connection with a network error that names what was wrong, before any
// byte of the offending content is kept.
TEST_F(Core, ContentOutOfOrderOrOutOfBoundsEndsTheConnection) {
    std::string other_class = broker::header(1, 3);
    // A content header starts with its class as two bytes, high byte first, so the low byte sits
    // one past the start of the payload.
    other_class[kFrameHeaderSize + 1] = 50;  // class 50 (queue) instead of 60 (basic)
    amqp_basic_publish_t publish{};
    publish.exchange = bytes_of("");
    publish.routing_key = bytes_of("q");
    // Some of these turn on one byte or one frame. A limit of 1024 refuses an announced 1025 at
    // the header, with no body sent. "ab" and "cde" make 5 bytes where 4 were announced. A payload
    // of 131072 bytes exceeds frame_max once the frame's own header and end byte are added.
    // select-ok is wrong both with no call waiting and with a qos waiting, but with different
    // texts.
    const struct {
        std::string name;
        std::string bytes;
        std::string text;
        bool call_waits = true;  // a basic.qos waits for its reply meanwhile
    } cases[] = {
        {"header without a method", broker::header(1, 3), "without a method announcing it"},
        {"body without a header", broker::deliver(1, 1) + broker::body(1, "abc"),
         "without a header"},
        {"body with no method at all", broker::body(1, "abc"), "without a header"},
        {"header of another class", broker::deliver(1, 1) + other_class, "class 50, not basic"},
        {"body overrun", broker::deliver(1, 1) + broker::header(1, 3) + broker::body(1, "abcd"),
         "longer than its header announced"},
        {"overrun in a later frame",
         broker::deliver(1, 1) + broker::header(1, 4) + broker::body(1, "ab") +
             broker::body(1, "cde"),
         "longer than its header announced"},
        {"a second header", broker::deliver(1, 1) + broker::header(1, 3) + broker::header(1, 3),
         "without a method announcing it"},
        {"announced size above the limit", broker::deliver(1, 1) + broker::header(1, 1025),
         "message of 1025 bytes on channel 1, above the limit of 1024"},
        {"method before the content ended",
         broker::deliver(1, 1) + broker::header(1, 3) + broker::deliver(1, 2),
         "before its content ended"},
        {"content on channel 0", broker::body(0, "x"), "content on channel 0"},
        {"a method only clients send", broker::method(1, AMQP_BASIC_PUBLISH_METHOD, &publish),
         "unexpected method 60.40"},
        {"a reply nobody waits for", broker::select_ok(1), "unexpected confirm.select-ok", false},
        {"a reply to another method", broker::select_ok(1),
         "confirm.select-ok on channel 1 while waiting for basic.qos-ok"},
        {"a frame past frame_max", broker::body(1, std::string(131072, 'x')), "frame"},
        {"a bad frame end", broker::body(1, "x").substr(0, kFrameHeaderSize + 1) + "X", "frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection per case, since each one is ended by its bytes.
        make_open(60, ClientLimits{.max_body_size = 1024});
        const auto life = open_channel(1);
        auto waiting = std::make_shared<Replies>();
        amqp_basic_qos_t qos{0, 10, 0};
        if (c.call_waits) {
            ASSERT_FALSE(core_->call(1, *encode_method(AMQP_BASIC_QOS_METHOD, &qos),
                                     AMQP_BASIC_QOS_OK_METHOD, waiting, t0));
        }
        receive(c.bytes, t0);
        expect_failed(ErrorKind::Network, c.text);
        // A content that was begun but not finished must not reach the consumer in part.
        EXPECT_TRUE(deliveries_.empty());
        EXPECT_TRUE(life->closed);
        EXPECT_EQ(ended_, 1);
        // The waiting call is answered once, with the failure.
        ASSERT_EQ(waiting->got.size(), c.call_waits ? 1u : 0u);
        if (c.call_waits) {
            EXPECT_FALSE(waiting->got[0]);
        }
        // The counter outlives the core, so without this the next case would read 2.
        ended_ = 0;
    }
}

TEST_F(Core, TablesNestedTooDeepAreRefusedBeforeTheCodecRecursesIntoThem) {
    // headers = {"a": {"a": {...}}}, one level deeper than allowed.
    std::string table;
    // Works from the inside out: each pass wraps the table so far as the value of a key "a" in a
    // new one. The first pass turns an empty table into 7 bytes (key length, key, type, four size
    // bytes), the second makes 14.
    for (std::size_t level = 0; level <= kMaxTableDepth; ++level) {
        std::string outer;
        outer += '\x01';
        outer += 'a';
        outer += 'F';
        const std::uint32_t size = static_cast<std::uint32_t>(table.size());
        // Sizes are 32 bits with the high byte first, so a size of 7 is written as 00 00 00 07.
        for (int shift = 24; shift >= 0; shift -= 8) outer += static_cast<char>(size >> shift);
        outer += table;
        table = std::move(outer);
    }
    std::string payload;
    // The explicit lengths keep the NUL bytes, at which a plain C string would end.
    payload += std::string("\x00\x3c\x00\x00", 4);                  // basic, weight
    payload += std::string("\x00\x00\x00\x00\x00\x00\x00\x00", 8);  // body size 0
    payload += std::string("\x20\x00", 2);                          // headers only
    // The outermost table still lacks its size, because the loop writes sizes for nested tables.
    const std::uint32_t size = static_cast<std::uint32_t>(table.size());
    for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>(size >> shift);
    payload += table;

    make_open();
    open_channel(1);
    // The announced body is empty, so the failure can come from nothing but the header.
    receive(broker::deliver(1, 1) + broker::frame(FrameType::Header, 1, payload), t0);
    expect_failed(ErrorKind::Network, "nest");
}

// ---- time ----

TEST_F(Core, HeartbeatsGoOutAtHalfTheIntervalAndTheirLossEndsTheConnection) {
    make_open(10);
    ASSERT_EQ(core_->tuning().heartbeat, 10);
    // Half of the settled 10 s. The driver is expected to call tick() by this time.
    EXPECT_EQ(core_->next_wake(), t0 + 5s);
    tick(t0 + 5s);
    const auto beats = written();
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].type, FrameType::Heartbeat);

    // Anything received counts as life.
    receive(broker::frame(FrameType::Heartbeat, 0, ""), t0 + 15s);
    tick(t0 + 30s);
    EXPECT_EQ(core_->phase(), ProtocolCore::Phase::Open);
    // One millisecond past those 35 s.
    tick(t0 + 35s + 1ms);
    expect_failed(ErrorKind::Network, "missed heartbeats");
    // An ended core has no deadline left to wake for.
    EXPECT_EQ(core_->next_wake(), std::nullopt);
}

TEST_F(Core, TheHandshakeHasADeadline) {
    make(ClientLimits{.open_deadline = 30s});
    receive(broker::start(), t0 + 10s);
    // The deadline runs from the core's creation. The start received at 10 s does not move it to
    // 40 s.
    EXPECT_EQ(core_->next_wake(), t0 + 30s);
    tick(t0 + 29s);
    EXPECT_EQ(core_->phase(), ProtocolCore::Phase::Handshake);
    // The deadline itself already counts as late; one second earlier the handshake was still going
    // on.
    tick(t0 + 30s);
    expect_failed(ErrorKind::ConnectionOpen, "no connection.open-ok within 30 s");
}

TEST_F(Core, EverySynchronousMethodHasADeadline) {
    struct Case {
        std::uint16_t channel;
        ErrorKind kind;
        std::string text;
    };
    // The kind follows the channel the call was made on, yet either timeout ends the whole
    // connection.
    for (const auto& c :
         {Case{1, ErrorKind::ChannelUsage, "no reply to basic.qos on channel 1 within 2500 ms"},
          Case{0, ErrorKind::ConnectionUsage, "no reply to connection.close within 2500 ms"}}) {
        SCOPED_TRACE(c.channel);
        // The broker offers a heartbeat of 0, and the wake-up expected below is the reply deadline
        // alone.
        make_open(0, ClientLimits{.reply_deadline = 2500ms});
        open_channel(1);
        auto waiting = std::make_shared<Replies>();
        std::string payload;
        if (c.channel == 0) {
            amqp_connection_close_t close{};
            close.reply_text = bytes_of("OK");
            payload = *encode_method(AMQP_CONNECTION_CLOSE_METHOD, &close);
        } else {
            amqp_basic_qos_t qos{0, 10, 0};
            payload = *encode_method(AMQP_BASIC_QOS_METHOD, &qos);
        }
        const auto answer =
            c.channel == 0 ? AMQP_CONNECTION_CLOSE_OK_METHOD : AMQP_BASIC_QOS_OK_METHOD;
        // Called at 1 s with 2500 ms to answer, so the limit is 3500 ms after t0. The ticks at
        // 3499 and 3500 ms check both sides of it.
        ASSERT_FALSE(core_->call(c.channel, payload, answer, waiting, t0 + 1s));
        EXPECT_EQ(core_->next_wake(), t0 + 3500ms);
        tick(t0 + 3499ms);
        EXPECT_EQ(core_->phase(), ProtocolCore::Phase::Open);
        tick(t0 + 3500ms);
        expect_failed(c.kind, c.text);
        ASSERT_EQ(waiting->got.size(), 1u);
        // The consumer on channel 1 ends even when the unanswered call was the one on channel 0.
        EXPECT_EQ(ended_, 1);
        ended_ = 0;
    }
}

// ---- the I/O's end ----

TEST_F(Core, AnEndFromTheIoAnswersEveryWaiterOnce) {
    make_open();
    const auto life = open_channel(1);
    auto waiting = std::make_shared<Replies>();
    auto opening = std::make_shared<Replies>();
    amqp_basic_qos_t qos{0, 10, 0};
    ASSERT_FALSE(core_->call(1, *encode_method(AMQP_BASIC_QOS_METHOD, &qos),
                             AMQP_BASIC_QOS_OK_METHOD, waiting, t0));
    // A second kind of waiter: channel 2 has been asked for but not confirmed when the I/O fails.
    ASSERT_TRUE(core_->open_channel(opening, t0));
    fail({ErrorKind::Network, "Connection reset by peer"});
    // The first failure stands. Neither this one nor the late open-ok may replace its text or
    // answer a waiter again.
    fail({ErrorKind::Network, "again"});
    receive(broker::channel_open_ok(2), t0);
    expect_failed(ErrorKind::Network, "Connection reset by peer");
    for (const auto& r : {waiting, opening}) {
        ASSERT_EQ(r->got.size(), 1u);
        EXPECT_EQ(r->got[0].error().text, "Connection reset by peer");
    }
    EXPECT_TRUE(life->closed);
    // One and not two, because channel 2 had no consumer installed yet.
    EXPECT_EQ(ended_, 1);
    // An ended core opens no channels, so a new connection needs a new core.
    EXPECT_FALSE(core_->open_channel(std::make_shared<Replies>(), t0));
}

// ---- the publish cycle, with the I/O failed at every step ----

// The client's side of the script, played on a core: before a step's reply
// can come, the client does that step's part; what the core then tells is
// taken in the script's terms.
class ScriptedClient {
  public:
    // Keeps a reference, so the core must exist first and must not be replaced by make() while the
    // client is in use.
    ScriptedClient(ProtocolCore& core, TimePoint now) : core_(core), now_(now) {}

    // Does the client's part of one step. The replies to it are left in the core's queue for
    // seen() to take. It returns void because the ASSERT macros need that.
    void act(test::broker::ClientDoes does) {
        using enum test::broker::ClientDoes;
        switch (does) {
            case OpenChannel: {
                auto opened = core_.open_channel(waiter(), now_);
                ASSERT_TRUE(opened);
                // Kept so that the test can check at the end that every opened channel was closed.
                lives.push_back(opened->life);
                return;
            }
            case ConfirmSelect: {
                amqp_confirm_select_t select{};
                call(1, AMQP_CONFIRM_SELECT_METHOD, &select, AMQP_CONFIRM_SELECT_OK_METHOD);
                return;
            }
            case Consume: {
                // Installed before basic.consume goes out, so a delivery following consume-ok at
                // once would find its consumer.
                ASSERT_TRUE(core_.install_consumer(1));
                amqp_basic_consume_t consume{};
                consume.queue = bytes_of("dispatch");
                consume.arguments = amqp_empty_table;
                call(1, AMQP_BASIC_CONSUME_METHOD, &consume, AMQP_BASIC_CONSUME_OK_METHOD);
                return;
            }
            case Publish: {
                std::string frames;
                // Publishing has no direct reply and so no waiter; the broker's confirmation comes
                // as an Acked event. The settled frame_max is passed because a body may have to be
                // split to fit it.
                ASSERT_TRUE(append_publish(frames, 1, "", "q", amqp_basic_properties_t{}, "body",
                                           core_.tuning().frame_max));
                core_.send_on_channel(1, std::move(frames), now_);
                return;
            }
            case CloseChannel: {
                amqp_channel_close_t close{};
                close.reply_text = bytes_of("OK");
                call(1, AMQP_CHANNEL_CLOSE_METHOD, &close, AMQP_CHANNEL_CLOSE_OK_METHOD);
                return;
            }
            case CloseConnection: {
                amqp_connection_close_t close{};
                close.reply_text = bytes_of("OK");
                // Closing the connection is a call on channel 0, which no opened channel uses.
                call(0, AMQP_CONNECTION_CLOSE_METHOD, &close, AMQP_CONNECTION_CLOSE_OK_METHOD);
                return;
            }
            // For steps in which the broker speaks without the client having to act first.
            case Nothing:
                return;
        }
    }

    /// The core's events since the last look, in the script's terms; each
    /// reply's text kept apart for the error checks.
    std::vector<test::broker::Seen> seen() {
        namespace broker = test::broker;
        std::vector<broker::Seen> out;
        for (auto& event : core_.take_events()) {
            if (const auto* r = std::get_if<event::Replied>(&event)) {
                // Sinks are compared by pointer, and each must be one that waiter() handed out.
                // They are not fulfilled here, so the replies are seen as events alone.
                EXPECT_TRUE(std::ranges::count(waiters_, r->sink) == 1) << "not a waiter's reply";
                if (r->value) {
                    out.push_back(broker::reply(*r->value));
                } else {
                    out.push_back(broker::reply_error());
                    errors.push_back(r->value.error().text);
                }
            } else if (const auto* a = std::get_if<event::Acked>(&event)) {
                out.push_back(broker::acked(a->delivery_tag));
            } else if (const auto* e = std::get_if<event::ConsumerEnded>(&event)) {
                out.push_back(broker::consumer_ended(e->channel));
            } else if (const auto* c = std::get_if<event::ChannelClosed>(&event)) {
                out.push_back(broker::channel_closed(c->channel));
            } else {
                // An event the script has no term for fails the test instead of being passed over.
                ADD_FAILURE() << "unexpected " << describe(event);
            }
        }
        return out;
    }

    std::vector<std::shared_ptr<ChannelLife>> lives;
    std::vector<std::string> errors;

  private:
    std::shared_ptr<ReplySink> waiter() {
        // Holding on to every sink also keeps its address from being used again, so the comparison
        // in seen() stays unambiguous.
        return waiters_.emplace_back(std::make_shared<Replies>());
    }
    // `record` is untyped, so it must be the struct that belongs to `id`; the compiler cannot
    // check this.
    void call(std::uint16_t channel, amqp_method_number_t id, const void* record,
              amqp_method_number_t expected) {
        const auto refused =
            core_.call(channel, *encode_method(id, record), expected, waiter(), now_);
        ASSERT_FALSE(refused) << refused->text;
    }

    ProtocolCore& core_;
    TimePoint now_;
    std::vector<std::shared_ptr<ReplySink>> waiters_;
};

TEST_F(Core, TheScriptedCycleTellsItsEventsInOrder) {
    make();
    ScriptedClient client(*core_, t0);
    for (const auto& step : broker::publish_cycle()) {
        client.act(step.does);
        // Goes to the core directly, because the fixture's receive() would take the events before
        // seen() could compare them.
        core_->receive(step.reply, t0);
        EXPECT_EQ(client.seen(), step.seen);
    }
    // An orderly close ends the core in the same way as a failure does, with a kind and a text of
    // its own.
    expect_failed(ErrorKind::ConnectionClose, "connection closed");
    for (const auto& life : client.lives) EXPECT_TRUE(life->closed);
}

TEST_F(Core, ThePublishCycleEndsEveryWaiterAndChannelOnceWhereverTheIoFails) {
    const auto script = broker::publish_cycle();
    // Cut before step k's reply, or half-way through it.
    for (std::size_t cut = 0; cut < script.size(); ++cut) {
        for (const bool half : {false, true}) {
            SCOPED_TRACE(fmt::format("step {}{}", cut, half ? ", half its reply" : ""));
            make();
            ScriptedClient client(*core_, t0);
            for (std::size_t step = 0; step < cut; ++step) {
                client.act(script[step].does);
                core_->receive(script[step].reply, t0);
                // The steps before the cut must go as usual; otherwise the failure would be blamed
                // on the wrong step.
                ASSERT_EQ(client.seen(), script[step].seen) << "step " << step;
                ASSERT_NE(core_->phase(), ProtocolCore::Phase::Ended) << core_->failure()->text;
            }
            // The client has already done its part of the step, so whatever that part waits for is
            // pending when the I/O fails.
            client.act(script[cut].does);
            const std::string& reply = script[cut].reply;
            // Rounded down, so a reply of 13 bytes is cut after 6. The expected events are the
            // same with and without this half.
            if (half) core_->receive(std::string_view(reply).substr(0, reply.size() / 2), t0);
            core_->fail({ErrorKind::Network, "Connection reset by peer"});
            core_->fail({ErrorKind::Network, "again"});
            // What comes after the end changes nothing.
            core_->receive(reply, t0);

            expect_failed(ErrorKind::Network, "Connection reset by peer");
            // The exact comparison is what proves "once": an answer or an ended consumer told
            // twice would make the list longer.
            EXPECT_EQ(client.seen(), script[cut].cut);
            // The second failure's text must not reach any waiter.
            for (const auto& error : client.errors) EXPECT_EQ(error, "Connection reset by peer");
            for (const auto& life : client.lives) EXPECT_TRUE(life->closed);
        }
    }
}

TEST_F(Core, EventsWaitUntilTheDriverTakesThem) {
    make_open();
    auto opening = std::make_shared<Replies>();
    ASSERT_TRUE(core_->open_channel(opening, t0));
    // Bypasses the fixture's receive(), whose settle() would have fulfilled `opening` straight
    // away.
    core_->receive(broker::channel_open_ok(1) + broker::flow(1, false), t0);
    // Nothing was handed over while the core worked.
    EXPECT_TRUE(opening->got.empty());
    const auto events = core_->take_events();
    ASSERT_EQ(events.size(), 2u);
    // The events keep the order of the frames that caused them: the reply to channel.open, then
    // the flow.
    EXPECT_EQ(events[0], CoreEvent(event::Replied{opening, AMQP_CHANNEL_OPEN_OK_METHOD}))
        << describe(events[0]);
    EXPECT_EQ(events[1], CoreEvent(event::Flow{1, false})) << describe(events[1]);
    // Taking the events hands them over for good, so none can be handled twice.
    EXPECT_TRUE(core_->take_events().empty());
}

}  // namespace
}  // namespace quarn::amqp::detail
