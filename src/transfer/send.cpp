#include "transfer/send.hpp"

#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <vector>

#include "quarn_observability/log.hpp"
#include "quarn_sync/awaitable.hpp"
#include "quarn_sync/lookup.hpp"
#include "runtime/pending_call.hpp"
#include "runtime/task.hpp"
#include "transfer/blocks.hpp"
#include "transfer/confirmation.hpp"
#include "transfer/spool.hpp"

namespace quarn {

namespace {

constexpr std::string_view kLogTarget = "quarn_pellofin::job::send";
using sync::use_tuple;

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using Outcome = std::expected<void, std::string>;

std::string os_error(int error) {
    return std::generic_category().message(error);
}

// Every address of the host, in the order the resolver returns them. The
// look-up runs beside every other one (at most a few of one owner's at
// once), and the stream's deadline or abort ends the wait for it.
asio::awaitable<std::expected<tcp::socket, std::string>> connect(const TargetSpec& target,
                                                                 const std::string& owner) {
    auto resolved = co_await sync::lookup_host(target.host, target.port, owner);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    co_return co_await connect_first(std::move(*resolved));
}

// A read the page cache can serve at once, done in place; nullopt when it
// would have to wait for the disk (or the platform cannot tell), so the
// caller goes to the blocking pool. Linux only: RWF_NOWAIT fails with EAGAIN
// instead of waiting.
std::optional<ssize_t> read_if_cached(int fd, std::span<char> buffer) {
#if defined(__linux__) && defined(RWF_NOWAIT) && !defined(QP_PORTABLE_IO)
    iovec chunk{buffer.data(), buffer.size()};
    const ssize_t n = ::preadv2(fd, &chunk, 1, -1, RWF_NOWAIT);  // -1: at the file position
    if (n >= 0) return n;
#else
    static_cast<void>(fd);
    static_cast<void>(buffer);
#endif
    return std::nullopt;
}

// Up to a block of the file, waiting for the disk on the blocking pool;
// -errno on failure, 0 at its end.
ssize_t read_now(const SpoolFd& file, std::span<char> buffer) {
    ssize_t n;
    do {
        n = ::read(file.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    return n < 0 ? static_cast<ssize_t>(-errno) : n;
}

asio::awaitable<ssize_t> read_from_disk(BlockingExecutor blocking, const SpoolFd& file,
                                        std::span<char> buffer) {
    co_return co_await run_blocking(blocking, [&] { return read_now(file, buffer); });
}

asio::awaitable<ssize_t> read_block(BlockingExecutor blocking, const SpoolFd& file,
                                    std::span<char> buffer) {
    if (const auto cached = read_if_cached(file.get(), buffer)) co_return *cached;
    co_return co_await read_from_disk(blocking, file, buffer);
}

// Writes all of `data`: at once while the socket has room (it is in
// non-blocking mode), else waiting for room. The error text if the socket
// fails or takes nothing.
asio::awaitable<std::optional<std::string>> write_block(tcp::socket& socket,
                                                        std::span<const char> data) {
    boost::system::error_code ec;
    data = data.subspan(socket.write_some(asio::buffer(data.data(), data.size()), ec));
    if (ec && ec != asio::error::would_block) co_return ec.message();
    while (!data.empty()) {
        auto [wait_ec, n] =
            co_await socket.async_write_some(asio::buffer(data.data(), data.size()), use_tuple);
        if (wait_ec) co_return wait_ec.message();
        if (n == 0) co_return std::string("failed to write whole buffer");
        data = data.subspan(n);
    }
    co_return std::nullopt;
}

// A stream's own pace and the one all streams share; either may be absent.
struct Paces {
    sync::Pacer* own = nullptr;
    sync::Pacer* shared = nullptr;
    explicit operator bool() const noexcept { return own != nullptr || shared != nullptr; }
};

// Writes all of `data`, in the paces' slices, each when its turn comes; a
// timer holds the stream back, so a pace costs no CPU while it waits.
asio::awaitable<std::optional<std::string>> write_paced(tcp::socket& socket,
                                                        std::span<const char> data, Paces paces) {
    const std::size_t slice = sync::slice_of(paces.own, paces.shared, data.size());
    asio::steady_timer turn(socket.get_executor());
    while (!data.empty()) {
        const auto piece = data.first(std::min(slice, data.size()));
        const auto now = std::chrono::steady_clock::now();
        if (const auto wait = sync::book_both(paces.own, paces.shared, piece.size(), now);
            wait > std::chrono::steady_clock::duration::zero()) {
            turn.expires_at(now + wait);
            if (auto [ec] = co_await turn.async_wait(use_tuple); ec) co_return ec.message();
        }
        if (auto error = co_await write_block(socket, piece)) co_return error;
        data = data.subspan(piece.size());
    }
    co_return std::nullopt;
}

// The file's blocks in order, a block ahead of the socket: from the page
// cache at once when the file is there; else from the disk on the blocking
// pool while the block before goes out, into a second block taken once the
// file proved not to be cached. A read on the pool owns its block and the
// file until it returns, so a stream that ends meanwhile leaves it nothing
// of the stream's to write into.
class ReadAhead {
  public:
    ReadAhead(SpoolFd file, BlockingExecutor blocking, BlockCache& blocks, BlockCache::Block first)
        : file_(std::make_shared<const SpoolFd>(std::move(file))),
          blocking_(blocking),
          blocks_(blocks),
          current_(std::move(first)),
          beside_(blocking) {}

    /// Each read gives the block's size, 0 at the end of the file, -errno on failure.
    asio::awaitable<ssize_t> read_first() { return read_block(blocking_, *file_, whole(current_)); }
    std::span<const char> current(ssize_t got) const {
        return {current_.data(), static_cast<std::size_t>(got)};
    }

    /// Reading ahead: `start_beside` reads the next block into the second
    /// (from the cache in place, else on the pool) while the current one
    /// goes out, and `take_beside` makes it the current. Every read started
    /// is taken, whatever became of the write meanwhile.
    bool ahead() const noexcept { return static_cast<bool>(next_); }
    void start_beside() {
        if (auto cached = read_if_cached(file_->get(), whole(next_))) {
            cached_ = *cached;
            return;
        }
        auto read = [file = file_, block = std::move(next_)]() mutable {
            const ssize_t got = read_now(*file, whole(block));
            return Read{got, std::move(block)};
        };
        if (beside_.start(std::move(read))) cached_ = -EAGAIN;  // no thread for it
    }
    asio::awaitable<ssize_t> take_beside() {
        if (cached_) {
            std::swap(current_, next_);
            co_return *std::exchange(cached_, std::nullopt);
        }
        auto read = co_await beside_.get();
        if (!read) co_return -ECANCELED;  // the stream is ending; the read keeps its block
        next_ = std::move(current_);
        current_ = std::move(read->block);
        co_return read->got;
    }

    /// Not yet reading ahead, once the current block went out: the next in
    /// its place, from the cache; none when it must come from the disk.
    std::optional<ssize_t> next_from_cache() {
        return read_if_cached(file_->get(), whole(current_));
    }
    /// From the disk; from then on reading ahead, when a second block can be had.
    asio::awaitable<ssize_t> next_from_disk() {
        if (auto second = blocks_.take()) next_ = std::move(*second);
        return read_from_disk(blocking_, *file_, whole(current_));
    }

  private:
    struct Read {
        ssize_t got;
        BlockCache::Block block;
    };
    static std::span<char> whole(const BlockCache::Block& b) { return {b.data(), b.size()}; }

    const std::shared_ptr<const SpoolFd> file_;
    BlockingExecutor blocking_;
    BlockCache& blocks_;
    BlockCache::Block current_;
    BlockCache::Block next_;
    std::optional<ssize_t> cached_;  // the read beside, done in place
    PendingCall<Read> beside_;
};

// The socket's side: every block written whole, in the paces' slices when a
// pace holds the stream, and the half-close at the end.
class PoolWriter {
  public:
    PoolWriter(tcp::socket socket, std::optional<std::uint64_t> rate_limit, sync::Pacer* shared)
        : socket_(std::move(socket)), shared_(shared) {
        socket_.non_blocking(true);
        if (rate_limit) own_.emplace(*rate_limit);
    }

    /// The error text if the socket fails or takes nothing.
    asio::awaitable<std::optional<std::string>> write(std::span<const char> data) {
        // An unpaced stream writes as it always did: no frame in between.
        const Paces paces{own_ ? &*own_ : nullptr, shared_};
        return paces ? write_paced(socket_, data, paces) : write_block(socket_, data);
    }

    /// Everything the pool sends until it closes, and a byte more than an
    /// answer may take at most; none when the connection fails first.
    asio::awaitable<std::optional<std::string>> read_answer() {
        std::string text(kPoolAnswerMax + 1, '\0');
        std::size_t got = 0;
        while (got < text.size()) {
            auto [ec, n] = co_await socket_.async_read_some(
                asio::buffer(text.data() + got, text.size() - got), use_tuple);
            if (ec == asio::error::eof) break;
            if (ec) co_return std::nullopt;
            got += n;
        }
        text.resize(got);
        co_return text;
    }

    std::optional<std::string> shut_down() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec && ec != asio::error::not_connected) return ec.message();
        return std::nullopt;
    }

  private:
    tcp::socket socket_;
    std::optional<sync::Pacer> own_;
    sync::Pacer* shared_;
};

struct Transfer {
    const TargetSpec& target;
    const std::filesystem::path& spool_file;
    BlockingExecutor blocking;
    StreamOptions options;
    std::string address;
    Confirmation& verdict;
};

// A stream whose socket always has room would otherwise hold its worker
// thread, and its cancellation, for the whole file.
constexpr int kBlocksBetweenYields = 8;

// Every block of the file to the pool; the bytes sent.
asio::awaitable<std::expected<std::uint64_t, std::string>> send_blocks(const Transfer& t,
                                                                       ReadAhead& reader,
                                                                       PoolWriter& writer,
                                                                       std::uint64_t size) {
    auto executor = co_await asio::this_coro::executor;
    std::uint64_t sent = 0;
    auto last_progress = std::chrono::steady_clock::now();
    int since_yield = 0;
    ssize_t got = co_await reader.read_first();
    while (got > 0) {
        const std::span<const char> data = reader.current(got);
        std::optional<std::string> write_error;
        ssize_t next_got = 0;
        if (reader.ahead()) {
            reader.start_beside();
            write_error = co_await writer.write(data);
            next_got = co_await reader.take_beside();
        } else {
            write_error = co_await writer.write(data);
            if (!write_error) {
                if (const auto cached = reader.next_from_cache()) {
                    next_got = *cached;
                } else {
                    next_got = co_await reader.next_from_disk();
                }
            }
        }
        if (write_error) {
            co_return std::unexpected(fmt::format("stream to {}: {}", t.address, *write_error));
        }
        sent += data.size();
        if (t.options.counted) t.options.counted->add(data.size());
        if (t.options.on_progress) t.options.on_progress(sent, size);
        if (const auto now = std::chrono::steady_clock::now();
            now - last_progress >= t.options.progress_interval) {
            QP_INFO(kLogTarget, "pool {}: streamed {}/{} bytes to {}", t.target.pool, sent, size,
                    t.address);
            last_progress = now;
        }
        got = next_got;
        if (++since_yield == kBlocksBetweenYields) {
            since_yield = 0;
            co_await asio::post(executor, asio::use_awaitable);
        }
    }
    if (got < 0) {
        co_return std::unexpected(
            fmt::format("read spool file: {}", os_error(static_cast<int>(-got))));
    }
    co_return sent;
}

std::string lower_case(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return text;
}

// The pool's answer against what was sent; a pool that closed before it
// answered, or answered with too much, has not confirmed.
Outcome judge_answer(const Transfer& t, const std::optional<std::string>& text,
                     std::uint64_t sent) {
    const PoolAnswer answer =
        text && text->size() <= kPoolAnswerMax ? parse_pool_answer(*text) : PoolSilent{};
    const std::string& pool = t.target.pool;
    if (const auto* ok = std::get_if<PoolConfirmed>(&answer)) {
        const std::string expected = lower_case(t.options.image_sha256);
        if (ok->bytes == sent && ok->sha256 == expected) {
            t.verdict = Confirmation::Confirmed;
            QP_INFO(kLogTarget, "pool {}: stream to {} confirmed, {} bytes total", pool, t.address,
                    sent);
            return {};
        }
        t.verdict = Confirmation::Mismatched;
        return std::unexpected(
            fmt::format("pool {} confirmed {} bytes with SHA-256 {}, but sent {} bytes with "
                        "SHA-256 {}",
                        pool, ok->bytes, ok->sha256, sent, expected));
    }
    if (const auto* refused = std::get_if<PoolRefused>(&answer)) {
        t.verdict = Confirmation::Refused;
        return std::unexpected(
            fmt::format("pool {} refused the image: {}", pool, pool_text(refused->reason)));
    }
    t.verdict = Confirmation::Unconfirmed;
    return std::unexpected(fmt::format("pool {} closed without confirming", pool));
}

asio::awaitable<Outcome> transfer(const Transfer& t) {
    auto opened = co_await run_blocking(t.blocking, [&] { return open_image(t.spool_file); });
    if (!opened) co_return std::unexpected(fmt::format("open spool file: {}", opened.error()));

    auto connected = co_await connect(t.target, t.options.lookup_owner);
    if (!connected)
        co_return std::unexpected(fmt::format("connect {}: {}", t.address, connected.error()));

    BlockCache& blocks = block_cache(co_await asio::this_coro::executor);
    auto taken = blocks.take();
    if (!taken)
        co_return std::unexpected(
            fmt::format("stream to {}: {}", t.address, taken.error().message()));
    ReadAhead reader(std::move(opened->fd), t.blocking, blocks, std::move(*taken));
    PoolWriter writer(std::move(*connected), t.target.rate_limit, t.options.pace.get());

    const auto sent = co_await send_blocks(t, reader, writer, opened->size);
    if (!sent) co_return std::unexpected(sent.error());
    if (auto error = writer.shut_down()) {
        co_return std::unexpected(fmt::format("shutdown {}: {}", t.address, *error));
    }
    if (!t.target.confirm) {
        QP_INFO(kLogTarget, "pool {}: stream to {} done, {} bytes total", t.target.pool, t.address,
                *sent);
        co_return Outcome{};
    }
    t.verdict = Confirmation::Unconfirmed;  // until the pool says otherwise in time
    const auto answer = co_await writer.read_answer();
    co_return judge_answer(t, answer, *sent);
}

// A refused resource (buffers, the resolver's thread) fails this stream
// alone, as any other stream failure; faults still end the task.
asio::awaitable<Outcome> transfer_or_refusal(const Transfer& t) {
    std::exception_ptr error;
    try {
        co_return co_await transfer(t);
    } catch (...) {
        error = std::current_exception();
    }
    if (auto refused = refusal_text(error)) {
        co_return std::unexpected(fmt::format("stream to {}: {}", t.address, *refused));
    }
    std::rethrow_exception(error);
}

// Completes at the deadline, or never when there is none.
asio::awaitable<void> deadline(std::optional<std::chrono::steady_clock::time_point> at) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             at.value_or(std::chrono::steady_clock::time_point::max()));
    co_await timer.async_wait(asio::use_awaitable);
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint64_t seconds) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const auto room = duration_cast<std::chrono::seconds>(steady_clock::time_point::max() - now);
    if (seconds >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
    return now + std::chrono::seconds(seconds);
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, std::string>> connect_first(
    std::vector<tcp::endpoint> endpoints) {
    auto ex = co_await asio::this_coro::executor;
    std::string last_error = "could not resolve to any address";
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
        if (!ec) co_return socket;
        last_error = ec.message();
    }
    co_return std::unexpected(last_error);
}

asio::awaitable<StreamResult> stream_to_pool(TargetSpec target, std::filesystem::path spool_file,
                                             sync::CancelToken cancel, BlockingExecutor blocking,
                                             StreamOptions options) {
    const std::string address = fmt::format("{}:{}", target.host, target.port);
    const auto until = deadline_after(target.timeout_sec);
    Confirmation verdict = Confirmation::None;
    const Transfer t{target, spool_file, blocking, options, address, verdict};
    const auto began = std::chrono::steady_clock::now();
    auto raced = co_await (cancel.async_wait(asio::use_awaitable) || deadline(until) ||
                           transfer_or_refusal(t));
    if (options.durations) {
        options.durations->observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    switch (raced.index()) {
        case 0:
            co_return StreamResult{target.pool,
                                   std::unexpected(fmt::format("stream to {} aborted", address)),
                                   Confirmation::None};
        case 1:
            co_return StreamResult{target.pool,
                                   std::unexpected(fmt::format("stream to {}: timeout {}s", address,
                                                               target.timeout_sec)),
                                   verdict};
        default:
            co_return StreamResult{target.pool, std::get<2>(std::move(raced)), verdict};
    }
}

}  // namespace quarn
