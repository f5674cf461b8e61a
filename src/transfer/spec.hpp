#pragma once
// The records a job is made of, as the methods decode them from a request:
// plain values, free of JSON, so the rooms below the methods can hold them.

#include <cstdint>
#include <optional>
#include <string>

namespace quarn {

/// What to download and how to check it.
struct ImageSpec {
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    /// Bytes per second this download may take at most; none: no limit of its own.
    std::optional<std::uint64_t> rate_limit = std::nullopt;
    friend bool operator==(const ImageSpec&, const ImageSpec&) = default;
};

/// Where to stream an image.
struct TargetSpec {
    std::string pool;
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t timeout_sec = 0;
    /// Bytes per second this stream may send at most; none: no limit of its own.
    std::optional<std::uint64_t> rate_limit = std::nullopt;
    /// The pool answers, after the image, whether it wrote what was sent.
    bool confirm = false;
    friend bool operator==(const TargetSpec&, const TargetSpec&) = default;
};

}  // namespace quarn
