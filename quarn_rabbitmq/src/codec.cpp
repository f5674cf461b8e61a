#include "quarn_rabbitmq/codec.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <string>

#include "bytes.hpp"
#include "quarn_rabbitmq/frame.hpp"

namespace quarn::amqp {

namespace {

// Method and header arguments of this client stay far below this; a larger
// one (a huge table) is refused rather than truncated.
constexpr std::size_t kMaxEncoded = 128 * 1024;

using detail::get_u16;
using detail::get_u32;
using detail::put_u16;
using detail::put_u32;

// Appends what `encode` writes into a scratch buffer: first a small one on
// the stack, which every method and header of this client fits, then, for a
// large table, the largest allowed. Neither is zero-filled (the codec writes
// before anything reads): filling 128 KiB for each method of a publish cycle
// cost more than the rest of the client's work on it. Returns the codec's
// status or length.
template <class Encode>
int append_encoded(std::string& out, Encode&& encode) {
    std::array<char, 4096> small;  // NOLINT: left uninitialised on purpose
    int length = encode(amqp_bytes_t{small.size(), small.data()});
    if (length >= 0) {
        out.append(small.data(), static_cast<std::size_t>(length));
        return length;
    }
    const auto large = std::make_unique_for_overwrite<char[]>(kMaxEncoded);
    length = encode(amqp_bytes_t{kMaxEncoded, large.get()});
    if (length >= 0) out.append(large.get(), static_cast<std::size_t>(length));
    return length;
}

AmqpError codec_error(std::string_view what, int status) {
    return {ErrorKind::InternalCommunication,
            fmt::format("{}: {}", what, amqp_error_string2(status))};
}

}  // namespace

std::string AmqpError::to_string() const {
    switch (kind) {
        case ErrorKind::Uri:
            return fmt::format("AMQP(S) URI error: {}", text);
        case ErrorKind::ConnectionOpen:
            return fmt::format("AMQP connection open error: {}", text);
        case ErrorKind::ConnectionClose:
            return fmt::format("AMQP connection close error: {}", text);
        case ErrorKind::ConnectionUsage:
            return fmt::format("AMQP connection usage error: {}", text);
        case ErrorKind::ChannelOpen:
            return fmt::format("AMQP channel open error: {}", text);
        case ErrorKind::ChannelClose:
            return fmt::format("AMQP channel close error: {}", text);
        case ErrorKind::ChannelUsage:
            return fmt::format("AMQP channel usage error: {}", text);
        case ErrorKind::Network:
            return fmt::format("AMQP network error: {}", text);
        case ErrorKind::InternalCommunication:
            return fmt::format("AMQP internal communication error: {}", text);
    }
    return text;
}

std::expected<std::string, AmqpError> encode_method(amqp_method_number_t id, const void* record) {
    std::string payload;
    put_u32(payload, id);
    // The codec takes a non-const pointer but only reads the record.
    const int length = append_encoded(payload, [&](amqp_bytes_t scratch) {
        return amqp_encode_method(id, const_cast<void*>(record), scratch);
    });
    if (length < 0) return std::unexpected(codec_error("cannot encode method", length));
    return payload;
}

std::expected<Method, AmqpError> decode_method(std::string_view payload, DecodePool& pool) {
    if (payload.size() < 4) {
        return std::unexpected(
            AmqpError{ErrorKind::InternalCommunication, "method frame too short"});
    }
    Method method;
    method.id = get_u32(payload.data());
    const int status =
        amqp_decode_method(method.id, pool.get(), bytes_of(payload.substr(4)), &method.arguments);
    if (status < 0) return std::unexpected(codec_error("cannot decode method", status));
    return method;
}

std::expected<std::string, AmqpError> encode_content_header(
    std::uint64_t body_size, const amqp_basic_properties_t& properties) {
    std::string payload;
    put_u16(payload, AMQP_BASIC_CLASS);
    put_u16(payload, 0);  // weight
    put_u32(payload, static_cast<std::uint32_t>(body_size >> 32));
    put_u32(payload, static_cast<std::uint32_t>(body_size));
    const int length = append_encoded(payload, [&](amqp_bytes_t scratch) {
        return amqp_encode_properties(
            AMQP_BASIC_CLASS, const_cast<amqp_basic_properties_t*>(&properties), scratch);
    });
    if (length < 0) return std::unexpected(codec_error("cannot encode properties", length));
    return payload;
}

std::expected<ContentHeader, AmqpError> decode_content_header(std::string_view payload,
                                                              DecodePool& pool) {
    if (payload.size() < 14) {
        return std::unexpected(
            AmqpError{ErrorKind::InternalCommunication, "content header too short"});
    }
    const char* p = payload.data();
    ContentHeader header;
    header.class_id = get_u16(p);
    header.body_size = (std::uint64_t{get_u32(p + 4)} << 32) | get_u32(p + 8);
    void* properties = nullptr;
    const int status = amqp_decode_properties(header.class_id, pool.get(),
                                              bytes_of(payload.substr(12)), &properties);
    if (status < 0) return std::unexpected(codec_error("cannot decode properties", status));
    header.properties = static_cast<const amqp_basic_properties_t*>(properties);
    return header;
}

std::expected<void, AmqpError> append_publish(std::string& out, std::uint16_t channel,
                                              std::string_view exchange,
                                              std::string_view routing_key,
                                              const amqp_basic_properties_t& properties,
                                              std::string_view body, std::uint32_t frame_max) {
    amqp_basic_publish_t publish{};
    publish.exchange = bytes_of(exchange);
    publish.routing_key = bytes_of(routing_key);
    auto method = encode_method(AMQP_BASIC_PUBLISH_METHOD, &publish);
    if (!method) return std::unexpected(method.error());
    auto header = encode_content_header(body.size(), properties);
    if (!header) return std::unexpected(header.error());
    append_frame(out, FrameType::Method, channel, *method);
    append_frame(out, FrameType::Header, channel, *header);
    const std::size_t chunk =
        frame_max == 0 ? body.size() : std::max<std::size_t>(1, frame_max - kFrameOverhead);
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        append_frame(out, FrameType::Body, channel, body.substr(at, chunk));
    }
    return {};
}

}  // namespace quarn::amqp
