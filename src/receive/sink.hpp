#pragma once
// Where a received image goes: a file in a directory, named by its digest
// once whole, or the standard input of the operator's command. A sink is
// told at the end whether the stream was whole (finish) or cut (abandon);
// nothing of a cut stream remains, or is taken for a whole one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/blocking.hpp"
#include "transfer/sha256.hpp"

namespace quarn::receive {

namespace asio = boost::asio;

class Sink {
  public:
    virtual ~Sink() = default;

    /// Adds the next block to `sha` and takes it, the two beside each other
    /// or in one go, as suits the sink. After a failure the sink takes
    /// nothing more (the digest still counts every block), and its finish
    /// reports why.
    virtual asio::awaitable<void> take(std::span<const char> data, Sha256& sha) = 0;

    /// The stream ended whole (the sender half-closed): the image is kept,
    /// or the text says why not.
    virtual asio::awaitable<std::expected<void, std::string>> finish(std::string sha256,
                                                                     std::uint64_t bytes) = 0;

    /// The stream was cut before its end.
    virtual asio::awaitable<void> abandon() = 0;

    /// Ends a take that waits (a command that stopped reading), so that a
    /// cut stream does not wait for it.
    virtual void interrupt() {}
};

/// A new `.part` file in `dir`, renamed to the digest when whole.
asio::awaitable<std::expected<std::unique_ptr<Sink>, std::string>> open_file_sink(
    std::filesystem::path dir, bool fsync, BlockingExecutor blocking);

/// Removes the `.part` files a receiver that stopped abruptly left in `dir`.
std::expected<void, std::string> clear_parts(const std::filesystem::path& dir);

/// `command` (no shell) with a pipe on its standard input; its standard
/// error is watched for its last line, its standard output discarded.
std::expected<std::unique_ptr<Sink>, std::string> start_command(
    const std::vector<std::string>& command, const asio::any_io_executor& executor,
    BlockingExecutor blocking);

}  // namespace quarn::receive
