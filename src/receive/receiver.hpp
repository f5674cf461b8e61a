#pragma once
// The pool's side of a confirmed delivery: takes raw image streams, one per
// TCP connection and a few at once, hashes each as it arrives, hands it to
// its sink, and after the sender's half-close answers with the outcome.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <string>

#include "quarn_sync/cancel_token.hpp"
#include "receive/options.hpp"
#include "runtime/blocking.hpp"

namespace quarn::receive {

namespace asio = boost::asio;

/// The listening socket for `options`, or why it cannot be had.
std::expected<asio::ip::tcp::acceptor, std::string> listen(const asio::any_io_executor& executor,
                                                           const Options& options);

/// Takes streams until `stop` fires, then cuts those still running and
/// returns once they ended.
asio::awaitable<void> serve(asio::ip::tcp::acceptor acceptor, const Options& options,
                            BlockingExecutor blocking, sync::CancelToken stop);

}  // namespace quarn::receive
