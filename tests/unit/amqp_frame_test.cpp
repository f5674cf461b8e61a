// AMQP framing and the method codec, without a broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker_frames.hpp"
#include "quarn_rabbitmq/codec.hpp"
#include "quarn_rabbitmq/frame.hpp"

namespace quarn::amqp {
namespace {

// Wraps append_frame, which appends to a caller's string, so that each call yields one complete
// frame that tests can concatenate, damage or cut short.
std::string frame_bytes(FrameType type, std::uint16_t channel, std::string_view payload) {
    std::string out;
    append_frame(out, type, channel, payload);
    return out;
}

TEST(FrameReader, ReassemblesFramesFedOneByteAtATime) {
    // The frames differ on purpose: a short payload, an empty one, and a long one on channel
    // 65535, the largest 16-bit value, which fails if either channel byte is lost.
    const std::string stream = frame_bytes(FrameType::Method, 1, "abc") +
                               frame_bytes(FrameType::Heartbeat, 0, "") +
                               frame_bytes(FrameType::Body, 65535, std::string(5000, 'x'));
    // A frame_max of 0 sets no size limit here, so the 5000-byte body is accepted.
    FrameReader reader(0);
    std::vector<Frame> frames;
    for (const char c : stream) {
        // The view covers only the loop variable, which is gone by the next iteration, so the
        // reader has to keep its own copy of the byte.
        reader.append(std::string_view(&c, 1));
        // next() has three outcomes: an error, an empty optional when more bytes are needed, or a
        // frame. Draining until it is empty collects a frame as soon as its last byte arrives.
        while (true) {
            auto next = reader.next();
            ASSERT_TRUE(next.has_value());
            if (!*next) break;
            frames.push_back(std::move(**next));
        }
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], (Frame{FrameType::Method, 1, "abc"}));
    EXPECT_EQ(frames[1], (Frame{FrameType::Heartbeat, 0, ""}));
    EXPECT_EQ(frames[2].channel, 65535);
    EXPECT_EQ(frames[2].payload, std::string(5000, 'x'));
    // Nothing may be left over once the last frame is taken, or it would be read as the start of a
    // following frame.
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FrameReader, RefusesWhatIsNotAFrame) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t frame_max;
        FrameError error;
    };
    std::string bad_end = frame_bytes(FrameType::Method, 1, "abc");
    // The last byte of a frame is its end marker, so overwriting it leaves the header and payload
    // intact and only the final check can fail.
    bad_end.back() = '\x00';
    std::string bad_type = frame_bytes(FrameType::Method, 1, "abc");
    // The type is the first byte of the frame, and 4 is not a frame type in AMQP 0-9-1.
    bad_type[0] = 4;
    const Case cases[] = {
        {"bad_end", bad_end, 0, FrameError::BadEnd},
        {"bad_type", bad_type, 0, FrameError::BadType},
        // Refused from the header alone, before the payload arrives.
        {"too_large", frame_bytes(FrameType::Body, 1, std::string(4089, 'x')).substr(0, 7), 4096,
         FrameError::TooLarge},
        {"protocol_header_back", std::string(kProtocolHeader), 0, FrameError::BadType},
    };
    for (const auto& c : cases) {
        FrameReader reader(c.frame_max);
        reader.append(c.bytes);
        const auto next = reader.next();
        ASSERT_FALSE(next.has_value()) << c.name;
        EXPECT_EQ(next.error(), c.error) << c.name;
    }
    // The boundary from the accepted side: 4088 payload bytes plus 8 of framing make exactly 4096,
    // while the 4089 used above would make 4097.
    FrameReader at_limit(4096);
    at_limit.append(frame_bytes(FrameType::Body, 1, std::string(4088, 'x')));
    EXPECT_TRUE(at_limit.next().value().has_value());
}

TEST(Codec, MethodRoundTrip) {
    amqp_basic_deliver_t deliver{};
    deliver.consumer_tag = bytes_of("ctag");
    deliver.delivery_tag = 42;
    deliver.redelivered = 1;
    deliver.exchange = bytes_of("");
    deliver.routing_key = bytes_of("dispatch");
    const auto payload = encode_method(AMQP_BASIC_DELIVER_METHOD, &deliver);
    ASSERT_TRUE(payload) << payload.error().to_string();
    // The pool is declared before the decoded method and outlives it, because decoded fields may
    // refer to memory the pool holds.
    DecodePool pool;
    const auto method = decode_method(*payload, pool);
    ASSERT_TRUE(method);
    EXPECT_EQ(method->id, AMQP_BASIC_DELIVER_METHOD);
    const auto& got = method->as<amqp_basic_deliver_t>();
    EXPECT_EQ(text_of(got.consumer_tag), "ctag");
    EXPECT_EQ(got.delivery_tag, 42u);
    EXPECT_EQ(text_of(got.routing_key), "dispatch");
}

TEST(Codec, TruncatedMethodIsAnError) {
    amqp_queue_declare_t declare{};
    declare.queue = bytes_of("dispatch");
    const auto payload = encode_method(AMQP_QUEUE_DECLARE_METHOD, &declare);
    ASSERT_TRUE(payload);
    DecodePool pool;
    // With no arguments set, the payload ends in the table's 4-byte length, so dropping 3 bytes
    // cuts that field in the middle. The two-byte input below is shorter than the 4-byte method id
    // itself.
    EXPECT_FALSE(decode_method(payload->substr(0, payload->size() - 3), pool));
    EXPECT_FALSE(decode_method("ab", pool));
}

// Arguments of any size up to the client's limit encode whole (small ones
// in a scratch buffer on the stack, larger ones in a heap one); beyond the
// limit the method is refused, never cut short.
TEST(Codec, MethodArgumentsEncodeWholeUpToTheLimit) {
    struct Case {
        std::size_t value_size;
        bool fits;
    };
    for (const auto c :
         {Case{10, true}, Case{4096, true}, Case{100 * 1024, true}, Case{200 * 1024, false}}) {
        SCOPED_TRACE(c.value_size);
        const std::string big(c.value_size, 'v');
        // The table only points at this entry, and the entry's value at the text in big, so both
        // must stay alive until encode_method returns.
        amqp_table_entry_t entry{};
        entry.key = bytes_of("x-note");
        entry.value.kind = AMQP_FIELD_KIND_UTF8;
        entry.value.value.bytes = bytes_of(big);
        amqp_queue_declare_t declare{};
        declare.queue = bytes_of("dispatch");
        declare.durable = 1;
        declare.arguments = amqp_table_t{1, &entry};
        const auto payload = encode_method(AMQP_QUEUE_DECLARE_METHOD, &declare);
        ASSERT_EQ(payload.has_value(), c.fits);
        // Reached only by the 200 KiB case, since the assertion above has already matched the
        // outcome to c.fits. The payload must not be dereferenced after this point without a
        // value.
        if (!payload) {
            EXPECT_THAT(payload.error().text, ::testing::StartsWith("cannot encode method"));
            continue;
        }
        DecodePool pool;
        // A client's method: the broker's side decodes it.
        const Frame frame{FrameType::Method, 0, *payload};
        const auto* got = test::broker::client_method<amqp_queue_declare_t>(frame, pool);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(text_of(got->queue), "dispatch");
        ASSERT_EQ(got->arguments.num_entries, 1);
        EXPECT_EQ(text_of(got->arguments.entries[0].value.value.bytes), big);
    }
}

TEST(Codec, PublishFramesSplitTheBodyAtFrameMax) {
    amqp_basic_properties_t properties{};
    // A property is encoded only if its flag bit is set; filling in correlation_id alone would
    // send nothing.
    properties._flags = AMQP_BASIC_CORRELATION_ID_FLAG;
    properties.correlation_id = bytes_of("0f0e0d0c-0b0a-0908-0706-050403020100");
    const std::string body(10000, 'b');
    std::string out;
    ASSERT_TRUE(append_publish(out, 3, "", "event", properties, body, 4096));

    // Uses the same limit as append_publish, so a frame written too large would come back as an
    // error instead of being collected.
    FrameReader reader(4096);
    reader.append(out);
    std::vector<Frame> frames;
    while (auto next = reader.next().value()) frames.push_back(std::move(*next));
    ASSERT_EQ(frames.size(), 5u);  // method, header, 3 body frames
    DecodePool pool;
    EXPECT_EQ(test::broker::method_id(frames[0]), AMQP_BASIC_PUBLISH_METHOD);
    const auto* publish = test::broker::client_method<amqp_basic_publish_t>(frames[0], pool);
    ASSERT_NE(publish, nullptr);
    EXPECT_EQ(text_of(publish->routing_key), "event");
    const auto header = decode_content_header(frames[1].payload, pool);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->class_id, AMQP_BASIC_CLASS);
    // The header announces the size of the whole body, 10000, not that of a single frame; a
    // receiver uses it to know when the body is complete.
    EXPECT_EQ(header->body_size, body.size());
    EXPECT_EQ(header->properties->_flags, AMQP_BASIC_CORRELATION_ID_FLAG);
    EXPECT_EQ(text_of(header->properties->correlation_id), "0f0e0d0c-0b0a-0908-0706-050403020100");
    std::string joined;
    // Body frames start at index 2, after the method and the header. With 4088 payload bytes
    // available per frame, 10000 splits into 4088, 4088 and 1824.
    for (std::size_t i = 2; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].type, FrameType::Body);
        EXPECT_EQ(frames[i].channel, 3);
        EXPECT_LE(frames[i].payload.size() + kFrameOverhead, 4096u);
        joined += frames[i].payload;
    }
    EXPECT_EQ(joined, body);
}

TEST(AmqpError, RenderedWithTheKindsPrefix) {
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ((AmqpError{ErrorKind::ConnectionUsage, "x"}.to_string()),
              "AMQP connection usage error: x");
    EXPECT_EQ((AmqpError{ErrorKind::Uri, "x"}.to_string()), "AMQP(S) URI error: x");
    EXPECT_EQ((AmqpError{ErrorKind::InternalCommunication, "x"}.to_string()),
              "AMQP internal communication error: x");
}

}  // namespace
}  // namespace quarn::amqp
