#pragma once
// qp-receive's command line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "receive/allow.hpp"

namespace quarn::receive {

struct Options {
    std::string host;
    std::uint16_t port = 0;
    /// Streams taken at once; more wait in the listen backlog.
    unsigned max = 4;
    /// Where images are written, named by their digest; empty with a command.
    std::filesystem::path dir;
    /// The command each stream is piped into, run directly; empty with a directory.
    std::vector<std::string> command;
    AllowList allow;
    /// A stream from which nothing arrives for this long is cut.
    std::chrono::seconds idle_timeout{300};
    /// An image is flushed to the disk before it is confirmed.
    bool fsync = true;
    bool help = false;
};

/// The arguments after the program's name; the text says what is wrong.
std::expected<Options, std::string> parse_options(std::span<const std::string> args);

/// What --help prints.
std::string usage();

}  // namespace quarn::receive
