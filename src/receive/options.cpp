/*
 * Turns the command line into an Options, or into a text that says what is wrong. parse_options
 * walks the arguments once, left to right, and stops at the first error; number and listen_address
 * check single values for it. Rules that span several options are checked after the walk, so the
 * order of flags before --exec does not matter to them.
 */
#include "receive/options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace quarn::receive {

namespace {

// Accepts plain decimal digits only: from_chars skips no blanks and takes no sign for an unsigned
// type. It stops at the first foreign character without an error, so the end check is what refuses
// "12x".
std::expected<std::uint64_t, std::string> number(std::string_view flag, std::string_view text,
                                                 std::uint64_t low, std::uint64_t high) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || value < low ||
        value > high) {
        return std::unexpected(fmt::format("{} {}: a number from {} to {}", flag, text, low, high));
    }
    return value;
}

// HOST:PORT, [IPv6]:PORT.
std::expected<void, std::string> listen_address(std::string_view text, Options& o) {
    // The last colon splits host from port, as an IPv6 host has colons of its own: "[::1]:80"
    // gives "[::1]" and "80".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::unexpected(fmt::format("--listen {}: HOST:PORT expected", text));
    }
    std::string_view host = text.substr(0, colon);
    // The brackets go because listen() hands the host to make_address, which expects a bare
    // address. A host name passes here and is refused there.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    auto port = number("--listen", text.substr(colon + 1), 1, 65535);
    if (!port)
        return std::unexpected(fmt::format("--listen {}: the port must be 1 to 65535", text));
    o.host = std::string(host);
    o.port = static_cast<std::uint16_t>(*port);
    return {};
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string> args) {
    Options o;
    bool listen_seen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--help" || flag == "-h") {
            // Returns before the closing checks, so --help works without --listen. An error in an
            // earlier argument still wins.
            o.help = true;
            return o;
        }
        if (flag == "--no-fsync") {
            o.fsync = false;
            continue;
        }
        if (flag == "--exec") {
            // Everything after --exec belongs to the command, even what looks like an option here:
            // "--exec cat --max 3" leaves max at its default.
            o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            if (o.command.empty()) return std::unexpected("--exec needs a command");
            break;
        }
        static constexpr std::string_view kValued[] = {"--listen", "--max", "--dir", "--allow",
                                                       "--idle-timeout"};
        // Checked before a value is asked for, so an unknown flag in last place is reported as
        // unknown, not as lacking a value.
        if (std::ranges::find(kValued, flag) == std::end(kValued)) {
            return std::unexpected(fmt::format("unknown option {}", flag));
        }
        if (i + 1 == args.size()) return std::unexpected(fmt::format("{} needs a value", flag));
        // Steps over the value, whatever it looks like: "--dir --help" names a directory "--help".
        const std::string& value = args[++i];
        if (flag == "--listen") {
            if (auto ok = listen_address(value, o); !ok) return std::unexpected(ok.error());
            listen_seen = true;
        } else if (flag == "--max") {
            auto n = number(flag, value, 1, 4096);
            if (!n) return std::unexpected(n.error());
            o.max = static_cast<unsigned>(*n);
        } else if (flag == "--dir") {
            o.dir = value;
        } else if (flag == "--allow") {
            if (auto ok = o.allow.add(value); !ok) return std::unexpected(ok.error());
        } else if (flag == "--idle-timeout") {
            // The upper limit also keeps later arithmetic in range: 4294967295 s is about 4.3e18
            // ns, under the 9.2e18 that a signed 64-bit count holds.
            auto n = number(flag, value, 1, std::numeric_limits<std::uint32_t>::max());
            if (!n) return std::unexpected(n.error());
            o.idle_timeout = std::chrono::seconds(*n);
        } else {
            return std::unexpected(fmt::format("unknown option {}", flag));
        }
    }
    if (!listen_seen) return std::unexpected("--listen HOST:PORT is required");
    // The two are equal when both are missing and when both are given, so one test refuses both
    // cases. An empty --dir value counts as missing.
    if (o.dir.empty() == o.command.empty()) {
        return std::unexpected("one of --dir DIR and --exec CMD [ARG...] is required");
    }
    return o;
}

// The defaults in this text are typed by hand; 4 and 300 must follow the initialisers in Options.
std::string usage() {
    return "usage: qp-receive --listen HOST:PORT [--max N] [--allow ADDR[/PREFIX][,...]]...\n"
           "                  [--idle-timeout SECONDS] [--no-fsync]\n"
           "                  (--dir DIR | --exec CMD [ARG...])\n"
           "\n"
           "Takes raw image streams over TCP, one per connection, hashes each with SHA-256\n"
           "and writes it to DIR (named by its digest) or pipes it into CMD. After the\n"
           "sender's half-close it answers \"OK <bytes> <sha256>\" or \"ERR <reason>\".\n"
           "\n"
           "  --listen HOST:PORT   address to listen on ([::]:PORT for every IPv6 address)\n"
           "  --max N              streams taken at once (default 4); more wait\n"
           "  --allow LIST         senders taken: addresses or networks; default: any\n"
           "  --idle-timeout S     a stream silent for S seconds is cut (default 300)\n"
           "  --no-fsync           confirm without flushing the image to the disk\n"
           "  --dir DIR            write each image to DIR/<sha256>\n"
           "  --exec CMD [ARG...]  the rest of the line: run once per stream, no shell,\n"
           "                       the stream on its standard input; exit 0 confirms\n"
           "Logging: LOG_FORMAT, LOG_DIR (default /var/log/qp-receive), LOG_FILTER.\n";
}

}  // namespace quarn::receive
