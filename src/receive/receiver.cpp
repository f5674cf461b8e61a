#include "receive/receiver.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <tuple>
#include <vector>

#include "quarn_observability/log.hpp"
#include "quarn_observability/panic.hpp"
#include "quarn_sync/awaitable.hpp"
#include "quarn_sync/gate.hpp"
#include "receive/sink.hpp"
#include "transfer/confirmation.hpp"
#include "transfer/sha256.hpp"

namespace quarn::receive {

namespace {

constexpr std::string_view kLogTarget = "qp_receive";
// Each block is one trip to the blocking pool and back, whose latency on a
// busy host holds the stream: with 16 streams at once, 2 MiB blocks took
// 1.3x the throughput of 1 MiB blocks and 3x that of 64 KiB ones.
constexpr std::size_t kBlock = 2 * 1024 * 1024;
// Streams still running at a stop get this long to be cut and cleared.
constexpr auto kStopLimit = std::chrono::seconds(10);

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using sync::use_tuple;
using Clock = std::chrono::steady_clock;

// What every stream of the receiver reads; a stream still being cut when
// the receiver gives up waiting keeps it alive.
struct Shared {
    Options options;
    BlockingExecutor blocking;
    sync::CancelToken stop;
    std::atomic<unsigned> running{0};
};

// One block from the socket: its bytes, whether the sender half-closed, or
// why the stream is cut.
struct Block {
    std::size_t bytes = 0;
    bool end = false;
    std::optional<std::string> cut;
};

class Stream {
  public:
    Stream(tcp::socket socket, std::string peer, std::shared_ptr<const Shared> shared)
        : socket_(std::move(socket)),
          peer_(std::move(peer)),
          shared_(std::move(shared)),
          watchdog_(socket_.get_executor()),
          began_(Clock::now()),
          last_read_(began_) {
        socket_.non_blocking(true);
    }

    /// The stream and its watchdog, which cuts it after a silence.
    asio::awaitable<void> run() { co_await (take_stream() && watch()); }

    /// Ends the stream where it stands, as cut; on the stream's strand.
    void cut(std::string why) {
        if (!cut_) cut_ = std::move(why);
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        if (sink_) sink_->interrupt();
    }

    asio::any_io_executor executor() { return socket_.get_executor(); }

  private:
    asio::awaitable<void> take_stream() {
        auto opened = co_await open_sink();
        if (!opened) {
            done();
            co_await answer(refused_line(opened.error()));
            log_refused(opened.error());
            co_return;
        }
        sink_ = std::move(*opened);
        const Block last = co_await pass_on(*sink_);
        done();
        if (last.cut || cut_) {
            bytes_ += last.bytes;
            co_await sink_->abandon();
            QP_WARN(kLogTarget, "stream from {}: cut after {} bytes ({}), in {:.3f} s", peer_,
                    bytes_, cut_.value_or(last.cut.value_or("")), seconds());
            co_return;
        }
        const std::string digest =
            co_await run_blocking(shared_->blocking, [this] { return sha_.finish_hex(); });
        auto kept = co_await sink_->finish(digest, bytes_);
        if (!kept) {
            co_await answer(refused_line(kept.error()));
            log_refused(kept.error(), digest);
            co_return;
        }
        co_await answer(confirmed_line(bytes_, digest));
        QP_INFO(kLogTarget, "stream from {}: {} bytes, SHA-256 {}, confirmed in {:.3f} s", peer_,
                bytes_, digest, seconds());
    }

    // Wakes now and then; one timer for the stream's life rather than one
    // per read, which would cost more than the reads.
    asio::awaitable<void> watch() {
        const auto limit = shared_->options.idle_timeout;
        const auto period = std::min<Clock::duration>(limit, std::chrono::seconds(1));
        while (!done_) {
            watchdog_.expires_after(period);
            co_await watchdog_.async_wait(use_tuple);
            if (!done_ && Clock::now() - last_read_ >= limit) {
                cut(fmt::format("nothing for {} s", limit.count()));
            }
        }
    }

    void done() {
        done_ = true;
        watchdog_.cancel();
    }

    asio::awaitable<std::expected<std::unique_ptr<Sink>, std::string>> open_sink() {
        if (shared_->options.command.empty()) {
            co_return co_await open_file_sink(shared_->options.dir, shared_->options.fsync,
                                              shared_->blocking);
        }
        co_return start_command(shared_->options.command, socket_.get_executor(),
                                shared_->blocking);
    }

    // Every block to the sink as it arrives: the next is read while the one
    // before is hashed and written.
    asio::awaitable<Block> pass_on(Sink& sink) {
        std::vector<char> current(kBlock);
        std::vector<char> next(kBlock);
        Block got = co_await read(current);
        while (!got.cut && got.bytes > 0) {
            const std::span<const char> data(current.data(), got.bytes);
            bytes_ += got.bytes;
            if (got.end) {
                co_await sink.take(data, sha_);
                break;
            }
            got = co_await (sink.take(data, sha_) && read(next));
            std::swap(current, next);
        }
        co_return got;
    }

    // A full block, or what came before the half-close; the stream is cut
    // by an error, or by the watchdog or a stop, which cancel the read.
    asio::awaitable<Block> read(std::vector<char>& buffer) {
        Block got;
        while (got.bytes < buffer.size() && !cut_) {
            const auto room = asio::buffer(buffer.data() + got.bytes, buffer.size() - got.bytes);
            // What the kernel holds already is taken at once, without a
            // wait on the reactor and a thread woken for it.
            boost::system::error_code ec;
            std::size_t n = socket_.read_some(room, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                std::tie(ec, n) = co_await socket_.async_read_some(room, use_tuple);
            }
            got.bytes += n;
            if (n > 0) last_read_ = Clock::now();
            if (ec == asio::error::eof) {
                got.end = true;
                co_return got;
            }
            if (ec) {
                got.cut = ec.message();
                co_return got;
            }
        }
        if (cut_) got.cut = cut_;
        co_return got;
    }

    // The sender may be gone already (a stream that asked for nothing
    // closes at once): the answer's fate is then no concern of ours.
    asio::awaitable<void> answer(std::string line) {
        co_await asio::async_write(socket_, asio::buffer(line), use_tuple);
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }

    void log_refused(const std::string& reason, const std::string& digest = "-") {
        QP_WARN(kLogTarget, "stream from {}: {} bytes, SHA-256 {}, refused ({}) in {:.3f} s", peer_,
                bytes_, digest, reason, seconds());
    }

    double seconds() const { return std::chrono::duration<double>(Clock::now() - began_).count(); }

    tcp::socket socket_;
    const std::string peer_;
    const std::shared_ptr<const Shared> shared_;
    asio::steady_timer watchdog_;
    const Clock::time_point began_;
    Clock::time_point last_read_;
    std::unique_ptr<Sink> sink_;
    Sha256 sha_;
    std::uint64_t bytes_ = 0;
    std::optional<std::string> cut_;
    bool done_ = false;
};

std::string peer_text(const tcp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return fmt::format(
            "{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string(),
            peer.port());
    }
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
    return fmt::format("{}:{}", address.to_string(), peer.port());
}

std::shared_ptr<Stream> start_stream(tcp::socket socket, std::string peer,
                                     sync::Gate::Ticket ticket,
                                     const std::shared_ptr<Shared>& shared) {
    shared->running.fetch_add(1);
    auto stream = std::make_shared<Stream>(std::move(socket), std::move(peer), shared);
    const auto executor = stream->executor();
    asio::co_spawn(
        executor, stream->run(),
        [stream, shared, ticket = std::make_shared<sync::Gate::Ticket>(std::move(ticket))](
            std::exception_ptr error) {
            if (error) {
                obs::report_fatal(error);
                QP_ERROR(kLogTarget, "stream task failed: {}", obs::panic_message(error));
            }
            shared->running.fetch_sub(1);
        });
    return stream;
}

}  // namespace

std::expected<tcp::acceptor, std::string> listen(const asio::any_io_executor& executor,
                                                 const Options& options) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options.host, ec);
    if (ec) return std::unexpected(fmt::format("--listen {}: not an address", options.host));
    const tcp::endpoint endpoint(address, options.port);
    tcp::acceptor acceptor(executor);
    if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(ec.message());
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec) {
        return std::unexpected(
            fmt::format("listen on {}:{}: {}", options.host, options.port, ec.message()));
    }
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        return std::unexpected(ec.message());
    }
    return acceptor;
}

asio::awaitable<void> serve(tcp::acceptor acceptor, const Options& options,
                            BlockingExecutor blocking, sync::CancelToken stop) {
    auto shared = std::make_shared<Shared>(options, blocking, stop);
    sync::Gate slots(options.max);
    std::vector<std::weak_ptr<Stream>> streams;
    const auto executor = co_await asio::this_coro::executor;
    while (!stop.is_cancelled()) {
        // A place first: past --max, connections wait in the backlog.
        auto ticket = slots.enter("");
        const auto admitted = co_await (ticket.async_wait(use_tuple) || stop.async_wait(use_tuple));
        if (admitted.index() == 1) break;
        // Each stream on a strand of its own, so they use every worker.
        auto accepted = co_await (acceptor.async_accept(asio::make_strand(executor), use_tuple) ||
                                  stop.async_wait(use_tuple));
        if (accepted.index() == 1) break;
        auto [ec, socket] = std::get<0>(std::move(accepted));
        if (ec) {
            QP_WARN(kLogTarget, "accept: {}", ec.message());
            asio::steady_timer pause(executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);  // out of descriptors: let streams end
            continue;
        }
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);  // no command inherits a stream
        const auto peer = socket.remote_endpoint(ec);
        if (ec) continue;  // gone already
        if (!options.allow.allows(peer.address())) {
            QP_WARN(kLogTarget, "refused a stream from {}: not in --allow", peer_text(peer));
            continue;
        }
        std::erase_if(streams, [](const auto& s) { return s.expired(); });
        streams.push_back(
            start_stream(std::move(socket), peer_text(peer), std::move(ticket), shared));
    }
    acceptor.close();
    // Each stream still running is cut and cleared, then ends.
    for (const auto& weak : streams) {
        if (auto stream = weak.lock()) {
            asio::dispatch(stream->executor(),
                           [stream] { stream->cut("the receiver is stopping"); });
        }
    }
    asio::steady_timer poll(executor);
    const auto until = Clock::now() + kStopLimit;
    while (shared->running.load() > 0 && Clock::now() < until) {
        poll.expires_after(std::chrono::milliseconds(20));
        co_await poll.async_wait(use_tuple);
    }
}

}  // namespace quarn::receive
