/*
 * Cuts the broker's byte stream into AMQP frames and builds outgoing ones. append takes bytes in
 * pieces of whatever size arrived, and next yields one complete frame per call, so it has to be
 * repeated until it returns nullopt or an error. Both work on buffer_ and offset_, the start of
 * what is still unread.
 */
#include "quarn_rabbitmq/frame.hpp"

#include "bytes.hpp"

namespace quarn::amqp {

namespace {

using detail::get_u16;
using detail::get_u32;

bool known_type(unsigned char type) {
    return type == 1 || type == 2 || type == 3 || type == 8;
}

}  // namespace

std::string_view describe(FrameError error) noexcept {
    switch (error) {
        case FrameError::BadType:
            return "unknown frame type";
        case FrameError::BadEnd:
            return "missing frame end octet";
        case FrameError::TooLarge:
            return "frame larger than frame-max";
    }
    return "bad frame";
}

void FrameReader::append(std::string_view bytes) {
    // Drop what was consumed before growing, so the buffer stays one frame big.
    if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    buffer_.append(bytes);
}

std::expected<std::optional<Frame>, FrameError> FrameReader::next() {
    const std::size_t available = buffer_.size() - offset_;
    if (available < kFrameHeaderSize) return std::nullopt;
    const char* head = buffer_.data() + offset_;
    const auto type = static_cast<unsigned char>(head[0]);
    if (!known_type(type)) return std::unexpected(FrameError::BadType);
    const std::uint32_t size = get_u32(head + 3);
    // The sum is widened to 64 bits so that a size near the 32-bit limit cannot wrap to a small
    // number. A frame_max_ of 0 means no limit.
    if (frame_max_ != 0 && std::uint64_t{size} + kFrameOverhead > frame_max_) {
        return std::unexpected(FrameError::TooLarge);
    }
    if (available < kFrameOverhead + size) return std::nullopt;
    if (static_cast<unsigned char>(head[kFrameHeaderSize + size]) != kFrameEnd) {
        return std::unexpected(FrameError::BadEnd);
    }
    Frame frame{static_cast<FrameType>(type), get_u16(head + 1),
                std::string(head + kFrameHeaderSize, size)};
    // Moves past header, payload and end octet: 12 bytes for a 4-byte payload. Errors return
    // earlier and leave offset_ on the bad frame, so reading does not continue beyond it.
    offset_ += kFrameOverhead + size;
    return frame;
}

void append_frame(std::string& out, FrameType type, std::uint16_t channel,
                  std::string_view payload) {
    out += static_cast<char>(type);
    detail::put_u16(out, channel);
    detail::put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    out += static_cast<char>(kFrameEnd);
}

void append_heartbeat(std::string& out) {
    append_frame(out, FrameType::Heartbeat, 0, {});
}

}  // namespace quarn::amqp
