#pragma once
// AMQP 0-9-1 framing, free of I/O: a byte stream in, frames out, and frames
// appended to an output buffer. The connection feeds it what it reads and
// writes what it produces.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::amqp {

/// Sent by the client first: "AMQP", 0, then protocol 0-9-1.
inline constexpr std::string_view kProtocolHeader{"AMQP\x00\x00\x09\x01", 8};
inline constexpr unsigned char kFrameEnd = 0xCE;
/// Type octet, channel and payload size, then the frame-end octet.
inline constexpr std::size_t kFrameHeaderSize = 7;
inline constexpr std::size_t kFrameOverhead = kFrameHeaderSize + 1;
/// The frame-max in force before connection.tune settles one.
inline constexpr std::uint32_t kMinFrameMax = 4096;

enum class FrameType : std::uint8_t { Method = 1, Header = 2, Body = 3, Heartbeat = 8 };

struct Frame {
    FrameType type;
    std::uint16_t channel;
    std::string payload;
    friend bool operator==(const Frame&, const Frame&) = default;
};

enum class FrameError : std::uint8_t {
    BadType,   // the type octet is none of method, header, body, heartbeat
    BadEnd,    // the octet after the payload is not the frame end 0xCE
    TooLarge,  // the frame is larger than the negotiated frame-max
};

/// A short text for the error, for the connection's close reason.
std::string_view describe(FrameError error) noexcept;

/// Splits a byte stream into frames.
class FrameReader {
  public:
    /// frame_max counts the whole frame, header and end octet included; 0
    /// means no limit.
    explicit FrameReader(std::uint32_t frame_max = kMinFrameMax) noexcept : frame_max_(frame_max) {}

    void set_frame_max(std::uint32_t frame_max) noexcept { frame_max_ = frame_max; }

    /// Adds received bytes.
    void append(std::string_view bytes);

    /// The next complete frame; nullopt when more bytes are needed. After an
    /// error the stream is unusable: the connection must be closed.
    std::expected<std::optional<Frame>, FrameError> next();

    /// Bytes received but not yet taken as frames.
    std::size_t buffered() const noexcept { return buffer_.size() - offset_; }

  private:
    std::string buffer_;
    std::size_t offset_ = 0;
    std::uint32_t frame_max_;
};

/// Appends one frame.
void append_frame(std::string& out, FrameType type, std::uint16_t channel,
                  std::string_view payload);

/// Appends a heartbeat frame (channel 0, empty payload).
void append_heartbeat(std::string& out);

}  // namespace quarn::amqp
