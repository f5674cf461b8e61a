#pragma once
// Method and content-header payloads, encoded and decoded by librabbitmq's
// generated codec (the amqp_*_t records of <amqp_framing.h>). Nothing here
// touches a socket.

#include "quarn_rabbitmq/amqp_c.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quarn_rabbitmq/error.hpp"

namespace quarn::amqp {

/// Scratch memory for decoded records; they live until the pool is reset.
class DecodePool {
  public:
    DecodePool() noexcept { init_amqp_pool(&pool_, 4096); }
    ~DecodePool() { empty_amqp_pool(&pool_); }
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    /// Frees what earlier decodes allocated, keeping the pages for reuse.
    void reset() noexcept { recycle_amqp_pool(&pool_); }
    amqp_pool_t* get() noexcept { return &pool_; }

  private:
    amqp_pool_t pool_{};
};

/// A decoded method: its number and its record (e.g. amqp_basic_deliver_t),
/// which points into the DecodePool it was decoded with.
struct Method {
    amqp_method_number_t id = 0;
    void* arguments = nullptr;

    template <class Record>
    const Record& as() const noexcept {
        return *static_cast<const Record*>(arguments);
    }
};

/// A content header: the class, the body size and the properties record.
struct ContentHeader {
    std::uint16_t class_id = 0;
    std::uint64_t body_size = 0;
    const amqp_basic_properties_t* properties = nullptr;
};

/// The payload of a method frame for `record` (an amqp_*_t matching `id`).
std::expected<std::string, AmqpError> encode_method(amqp_method_number_t id, const void* record);

/// Decodes only what a broker sends a client (see `is_broker_method`), and
/// connection.start's properties only when their nesting is within bounds.
std::expected<Method, AmqpError> decode_method(std::string_view payload, DecodePool& pool);

/// The methods a broker sends to a client; anything else is not decoded.
bool is_broker_method(amqp_method_number_t id) noexcept;

/// Field tables nested deeper than this are refused before librabbitmq's
/// decoder, which recurses without a limit, sees them.
inline constexpr std::size_t kMaxTableDepth = 64;

/// Whether the field table encoded at the start of `bytes` nests at most
/// `limit` deep (tables and arrays inside it count as levels). A table that
/// runs past `bytes` is left to the codec, which refuses it.
bool table_nesting_within(std::string_view bytes, std::size_t limit = kMaxTableDepth);

/// The payload of a basic-class content header frame.
std::expected<std::string, AmqpError> encode_content_header(
    std::uint64_t body_size, const amqp_basic_properties_t& properties);

/// Only the basic class has content here; its `headers` table is checked
/// for nesting first.
std::expected<ContentHeader, AmqpError> decode_content_header(std::string_view payload,
                                                              DecodePool& pool);

/// librabbitmq's bytes view of text; valid as long as the text is.
inline amqp_bytes_t bytes_of(std::string_view text) noexcept {
    return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

inline std::string_view text_of(amqp_bytes_t bytes) noexcept {
    return {static_cast<const char*>(bytes.bytes), bytes.len};
}

/// Appends basic.publish with its header and body frames, the body split so
/// that no frame exceeds `frame_max`. The frames are contiguous, so one
/// write puts them on the wire without another channel's frames between.
std::expected<void, AmqpError> append_publish(std::string& out, std::uint16_t channel,
                                              std::string_view exchange,
                                              std::string_view routing_key,
                                              const amqp_basic_properties_t& properties,
                                              std::string_view body, std::uint32_t frame_max);

}  // namespace quarn::amqp
