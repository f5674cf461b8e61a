/*
 * Translates between librabbitmq's records and the payloads of method and content-header frames,
 * and renders errors as text. Encoding writes the fixed leading fields by hand and lets the codec
 * append the rest through a scratch buffer; publishing combines both encoders and then frames the
 * result. Decoding runs the other way, with its own checks ahead of the codec: length, permitted
 * method or class, and nesting depth of field tables. These checks must come first, since the
 * codec recurses into tables as deep as the input asks. Decoded records belong to the caller's
 * pool.
 */
#include "quarn_rabbitmq/codec.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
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
    // A negative status of whatever cause leads to the second try, so encode must be repeatable,
    // and a record the codec rejects for a reason other than size is simply rejected twice. The
    // caller then gets the status of the second try, and nothing has been appended to out.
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
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind is left without its prefix.
    return text;
}

std::expected<std::string, AmqpError> encode_method(amqp_method_number_t id, const void* record) {
    std::string payload;
    // The number goes first, class in the upper half and method in the lower: basic.publish,
    // 60.40, is 0x003C0028 and is written as 00 3C 00 28.
    put_u32(payload, id);
    // The codec takes a non-const pointer but only reads the record.
    const int length = append_encoded(payload, [&](amqp_bytes_t scratch) {
        return amqp_encode_method(id, const_cast<void*>(record), scratch);
    });
    if (length < 0) return std::unexpected(codec_error("cannot encode method", length));
    return payload;
}

namespace {

// Skips one field value of `kind` at `p`; the nesting of tables and arrays
// inside it is checked on the way. Nullopt: the bytes ran out or the depth
// is exceeded (the second sets `too_deep`).
struct TableScan {
    std::string_view bytes;
    std::size_t limit;
    bool too_deep = false;

    // Octets a value of this kind takes after its kind octet. An unknown kind gives npos, which
    // ends the scan because the start of the next entry can't be found.
    static constexpr std::size_t fixed_size(char kind) {
        switch (kind) {
            case 't':
            case 'b':
            case 'B':
                return 1;
            case 's':
            case 'u':
                return 2;
            case 'I':
            case 'i':
            case 'f':
                return 4;
            case 'D':
                // A decimal is one octet of scale followed by a four-octet number.
                return 5;
            case 'l':
            case 'L':
            case 'd':
            case 'T':
                return 8;
            case 'V':
                return 0;
            default:
                return std::string_view::npos;
        }
    }

    // Here at is the first octet after the kind, and the result is the offset just past the value.
    // Only tables and arrays raise the depth; strings and byte arrays are skipped by their length
    // without looking inside.
    std::optional<std::size_t> value(std::size_t at, char kind, std::size_t depth) {
        if (kind == 'F') return table(at, depth + 1);
        if (kind == 'A') return array(at, depth + 1);
        if (kind == 'S' || kind == 'x') return sized(at);
        const std::size_t size = fixed_size(kind);
        if (size == std::string_view::npos || at + size > bytes.size()) return std::nullopt;
        return at + size;
    }

    std::optional<std::size_t> sized(std::size_t at) {
        if (at + 4 > bytes.size()) return std::nullopt;
        // The length does not count its own four octets: a length of 10 found at offset 20 ends at
        // 34.
        const std::size_t end = at + 4 + get_u32(bytes.data() + at);
        if (end > bytes.size()) return std::nullopt;
        return end;
    }

    std::optional<std::size_t> table(std::size_t at, std::size_t depth) {
        return container(at, depth, true);
    }

    std::optional<std::size_t> array(std::size_t at, std::size_t depth) {
        return container(at, depth, false);
    }

    // A table's values carry a key before their kind octet; an array's do not.
    std::optional<std::size_t> container(std::size_t at, std::size_t depth, bool keyed) {
        // Tested on entry, before the contents are read, so the scan's own recursion is bounded by
        // the same limit. With a limit of 64 the outermost table has depth 1, and the first
        // container at depth 65 sets the flag.
        if (depth > limit) {
            too_deep = true;
            return std::nullopt;
        }
        const auto end = sized(at);
        if (!end) return std::nullopt;
        for (at += 4; at < *end;) {
            // Steps over the key's length octet and the key to reach the kind: a key "ab" at
            // offset 10 puts the kind at 13.
            if (keyed) at += 1 + static_cast<unsigned char>(bytes[at]);
            // A key length reaching the container's end would leave no kind octet to read, so the
            // scan stops here.
            if (at >= *end) return std::nullopt;
            const auto next = value(at + 1, bytes[at], depth);
            if (!next) return std::nullopt;
            at = *next;
        }
        return end;
    }
};

AmqpError too_deep(std::string_view where) {
    return {ErrorKind::Network,
            fmt::format("{}: field tables nested deeper than {}", where, kMaxTableDepth)};
}

}  // namespace

bool table_nesting_within(std::string_view bytes, std::size_t limit) {
    TableScan scan{bytes, limit};
    // The offset returned is ignored on purpose: a scan that stopped on malformed bytes still
    // counts as within the limit, and only the flag decides.
    scan.table(0, 1);
    return !scan.too_deep;
}

bool is_broker_method(amqp_method_number_t id) noexcept {
    // This is a list of what is let through. A new synchronous call on a channel needs its reply
    // added here, as queue.declare-ok is for queue_exists; otherwise decode_method refuses the
    // answer as unexpected.
    switch (id) {
        case AMQP_CONNECTION_START_METHOD:
        case AMQP_CONNECTION_SECURE_METHOD:
        case AMQP_CONNECTION_TUNE_METHOD:
        case AMQP_CONNECTION_OPEN_OK_METHOD:
        case AMQP_CONNECTION_CLOSE_METHOD:
        case AMQP_CONNECTION_CLOSE_OK_METHOD:
        case AMQP_CONNECTION_BLOCKED_METHOD:
        case AMQP_CONNECTION_UNBLOCKED_METHOD:
        case AMQP_CHANNEL_OPEN_OK_METHOD:
        case AMQP_CHANNEL_FLOW_METHOD:
        case AMQP_CHANNEL_FLOW_OK_METHOD:
        case AMQP_CHANNEL_CLOSE_METHOD:
        case AMQP_CHANNEL_CLOSE_OK_METHOD:
        case AMQP_BASIC_QOS_OK_METHOD:
        case AMQP_BASIC_CONSUME_OK_METHOD:
        case AMQP_BASIC_CANCEL_METHOD:
        case AMQP_BASIC_CANCEL_OK_METHOD:
        case AMQP_BASIC_RETURN_METHOD:
        case AMQP_BASIC_DELIVER_METHOD:
        case AMQP_BASIC_ACK_METHOD:
        case AMQP_BASIC_NACK_METHOD:
        case AMQP_CONFIRM_SELECT_OK_METHOD:
        case AMQP_QUEUE_DECLARE_OK_METHOD:
            return true;
        default:
            return false;
    }
}

std::expected<Method, AmqpError> decode_method(std::string_view payload, DecodePool& pool) {
    // The method number alone takes four octets, and get_u32 below does not check for them.
    if (payload.size() < 4) {
        return std::unexpected(AmqpError{ErrorKind::Network, "method frame too short"});
    }
    Method method;
    method.id = get_u32(payload.data());
    if (!is_broker_method(method.id)) {
        return std::unexpected(
            AmqpError{ErrorKind::Network, fmt::format("unexpected method {}.{} from the broker",
                                                      method.id >> 16, method.id & 0xFFFF)});
    }
    // connection.start: version-major, version-minor, then the server's
    // properties table.
    if (method.id == AMQP_CONNECTION_START_METHOD && payload.size() > 6 &&
        !table_nesting_within(payload.substr(6))) {
        return std::unexpected(too_deep("connection.start"));
    }
    // The record is allocated in the pool, but librabbitmq lets its byte strings point into the
    // payload instead of copying them. Both the pool's contents and the payload must therefore
    // outlive any use of the record.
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
    // The body size is a 64-bit field, high half first: 5 GiB is written as 1 and then 0x40000000.
    put_u32(payload, static_cast<std::uint32_t>(body_size >> 32));
    put_u32(payload, static_cast<std::uint32_t>(body_size));
    // The codec writes the property flags and the properties that are present, directly behind the
    // twelve octets above.
    const int length = append_encoded(payload, [&](amqp_bytes_t scratch) {
        return amqp_encode_properties(AMQP_BASIC_CLASS,
                                      const_cast<amqp_basic_properties_t*>(&properties), scratch);
    });
    if (length < 0) return std::unexpected(codec_error("cannot encode properties", length));
    return payload;
}

namespace {

// Where the basic properties' `headers` table starts in a content header's
// payload, or npos: after the flags, skip content-type and content-encoding
// (short strings) when present.
std::size_t headers_table_at(std::string_view payload) {
    constexpr std::uint16_t kContentType = 1u << 15;
    constexpr std::uint16_t kContentEncoding = 1u << 14;
    constexpr std::uint16_t kHeaders = 1u << 13;
    // The flags follow class, weight and body size (2 + 2 + 8 octets), and the first property
    // starts at 14. The caller has already checked that 14 octets exist.
    const std::uint16_t flags = get_u16(payload.data() + 12);
    if ((flags & kHeaders) == 0) return std::string_view::npos;
    std::size_t at = 14;
    // Properties are laid out in flag order, so only these two can precede the table. With a
    // content-type "text/plain" and no encoding, the table starts at 14 + 1 + 10 = 25.
    for (const std::uint16_t before : {kContentType, kContentEncoding}) {
        if ((flags & before) == 0) continue;
        if (at >= payload.size()) return std::string_view::npos;
        at += 1 + static_cast<unsigned char>(payload[at]);
    }
    // A payload cut off before the table gives npos as well; the codec then deals with the
    // truncated input.
    return at < payload.size() ? at : std::string_view::npos;
}

}  // namespace

std::expected<ContentHeader, AmqpError> decode_content_header(std::string_view payload,
                                                              DecodePool& pool) {
    if (payload.size() < 14) {
        return std::unexpected(AmqpError{ErrorKind::Network, "content header too short"});
    }
    const char* p = payload.data();
    ContentHeader header;
    header.class_id = get_u16(p);
    header.body_size = (std::uint64_t{get_u32(p + 4)} << 32) | get_u32(p + 8);
    // Anything else would be read as basic properties, past its record.
    if (header.class_id != AMQP_BASIC_CLASS) {
        return std::unexpected(
            AmqpError{ErrorKind::Network,
                      fmt::format("content header of class {}, not basic", header.class_id)});
    }
    // The basic class's fourteen properties fit one flag word.
    if ((get_u16(p + 12) & 1u) != 0) {
        return std::unexpected(
            AmqpError{ErrorKind::Network, "content header with continued property flags"});
    }
    if (const std::size_t at = headers_table_at(payload);
        at != std::string_view::npos && !table_nesting_within(payload.substr(at))) {
        return std::unexpected(too_deep("content header"));
    }
    void* properties = nullptr;
    // Decoding starts at offset 12, not 14, because the codec reads the flags itself to know which
    // properties follow.
    const int status = amqp_decode_properties(header.class_id, pool.get(),
                                              bytes_of(payload.substr(12)), &properties);
    if (status < 0) return std::unexpected(codec_error("cannot decode properties", status));
    // The cast holds because the class was checked above: for the basic class the codec produces
    // this record.
    header.properties = static_cast<const amqp_basic_properties_t*>(properties);
    return header;
}

std::expected<void, AmqpError> append_publish(std::string& out, std::uint16_t channel,
                                              std::string_view exchange,
                                              std::string_view routing_key,
                                              const amqp_basic_properties_t& properties,
                                              std::string_view body, std::uint32_t frame_max) {
    // The mandatory and immediate flags stay 0, so the broker is not asked to return a message it
    // cannot route.
    amqp_basic_publish_t publish{};
    publish.exchange = bytes_of(exchange);
    publish.routing_key = bytes_of(routing_key);
    auto method = encode_method(AMQP_BASIC_PUBLISH_METHOD, &publish);
    if (!method) return std::unexpected(method.error());
    // Method and header are both encoded before the first frame is appended, so a failure leaves
    // out unchanged instead of ending it with half a message.
    auto header = encode_content_header(body.size(), properties);
    if (!header) return std::unexpected(header.error());
    append_frame(out, FrameType::Method, channel, *method);
    append_frame(out, FrameType::Header, channel, *header);
    // The frame limit includes header and end octet, so they come off the body's share. With a
    // frame_max of 131072 a chunk is 131064 octets, and a body of 300000 goes out as 131064,
    // 131064 and 37872. A frame_max of 0 means no limit and puts the body in one frame.
    const std::size_t chunk =
        frame_max == 0 ? body.size() : std::max<std::size_t>(1, frame_max - kFrameOverhead);
    // An empty body adds no body frame, as its header already announces size 0. That also keeps
    // the loop from running with a step of 0 when there is no limit.
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        append_frame(out, FrameType::Body, channel, body.substr(at, chunk));
    }
    return {};
}

}  // namespace quarn::amqp
