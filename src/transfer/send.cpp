#include "transfer/send.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "runtime/cores.hpp"
#include "runtime/pending_call.hpp"
#include "runtime/task.hpp"
#include "runtime/turn_queue.hpp"
#include "transfer/blocks.hpp"
#include "transfer/confirmation.hpp"
#include "transfer/file_turn.hpp"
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

// Owned by a call on the pool while it runs, so that a stream that ends
// meanwhile leaves it nothing of the stream's to use: the file, the
// socket's own descriptor (a closed one's number may already name another
// file) and a flag it reads to stop at its next step.
struct TurnTools {
    std::shared_ptr<const SpoolFd> file;
    std::shared_ptr<const SpoolFd> socket;
    std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);
};

// No more streams' turns on the blocking pool at once than there are CPUs
// to run them: more only switch between each other, and take the pool's
// threads from the calls that wait for the disk. A thread done with one
// stream's turn takes the next stream's, so that on a small host no CPU
// idles while a worker wakes that stream. One per io_context.
class TurnPlaces : public asio::execution_context::service {
  public:
    using key_type = TurnPlaces;
    static inline asio::execution_context::id id;
    explicit TurnPlaces(asio::execution_context& context)
        : asio::execution_context::service(context) {}
    TurnQueue queue{usable_cores()};

  private:
    void shutdown() override {}
};

// An unpaced stream's whole file, in turns on the blocking pool.
class FileSender {
  public:
    FileSender(TurnTools tools, BlockingExecutor blocking, std::uint64_t offset, std::uint64_t size)
        : tools_(std::move(tools)), turn_(blocking), offset_(offset), size_(size) {}
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;
    ~FileSender() { tools_.ending->store(true, std::memory_order_relaxed); }

    /// Up to `budget` bytes more.
    asio::awaitable<FileTurn> turn(std::uint64_t budget) {
        const auto executor = co_await asio::this_coro::executor;
        auto& places =
            asio::use_service<TurnPlaces>(asio::query(executor, asio::execution::context));
        // Queued, the turn holds neither file nor socket: a stream that ends
        // before its turn comes closes its connection at once.
        auto work = [file = std::weak_ptr(tools_.file), socket = std::weak_ptr(tools_.socket),
                     ending = tools_.ending, waiters = places.queue.waiters(), offset = offset_,
                     size = size_, budget] {
            const auto held_file = file.lock();
            const auto held_socket = socket.lock();
            if (!held_file || !held_socket) return FileTurn{.end = TurnEnd::Ended};
            return send_file_turn(*held_file, *held_socket, offset, size, budget, *ending, waiters);
        };
        if (const auto refused = turn_.start_in(places.queue, std::move(work))) {
            co_return FileTurn{.end = TurnEnd::Refused, .error = refused.value()};
        }
        std::optional<FileTurn> done = co_await turn_.get();
        if (!done) co_return FileTurn{.end = TurnEnd::Ended};
        offset_ += done->sent;
        co_return *done;
    }

  private:
    TurnTools tools_;
    PendingCall<FileTurn> turn_;
    std::uint64_t offset_;
    const std::uint64_t size_;
};

// Bytes of the file read and not yet sent: [begin, end) of the block.
struct Unsent {
    BlockCache::Block block;
    std::size_t begin = 0;
    std::size_t end = 0;

    bool empty() const noexcept { return begin == end; }
    std::span<const char> bytes() const noexcept { return {block.data() + begin, end - begin}; }
    std::span<char> room() const noexcept { return {block.data(), block.size()}; }
};

struct BlockRead {
    Unsent unsent{};
    TurnEnd end = TurnEnd::Paused;
    int error = 0;
};

// On the blocking pool: the file's next block.
BlockRead read_on_pool(const SpoolFd& file, Unsent unsent) {
    BlockRead read{std::move(unsent)};
    const ssize_t got = read_now(file, read.unsent.room());
    if (got <= 0) {
        read.end = got == 0 ? TurnEnd::FileEnd : TurnEnd::ReadFailed;
        read.error = static_cast<int>(-got);
        return read;
    }
    read.unsent.begin = 0;
    read.unsent.end = static_cast<std::size_t>(got);
    return read;
}

// A paced stream's blocks that the page cache does not serve: read on the
// blocking pool, a block ahead of the stream, which writes each on its own
// timer. A read owns its block and the file until it returns.
class DiskReader {
  public:
    DiskReader(std::shared_ptr<const SpoolFd> file, BlockingExecutor blocking, BlockCache& blocks,
               BlockCache::Block block)
        : file_(std::move(file)), blocks_(blocks), read_(blocking), unsent_{std::move(block)} {}

    /// The block read last, not yet written.
    std::span<const char> unsent() const noexcept { return unsent_.bytes(); }
    void unsent_written() noexcept { unsent_.begin = unsent_.end; }

    /// The next block, once the one before is written.
    asio::awaitable<BlockRead> next() {
        if (const auto refused = start(std::move(unsent_))) {
            co_return BlockRead{.end = TurnEnd::Refused, .error = refused.value()};
        }
        co_return co_await take();
    }

    /// The next block read into a second one while the stream writes the
    /// one before; none to take when no second block can be had.
    bool start_ahead() {
        if (!spare_) {
            auto taken = blocks_.take();
            if (!taken) return false;
            spare_ = std::move(*taken);
        }
        return !start(Unsent{std::move(spare_)});
    }
    /// The block read ahead, in place of the one just written.
    asio::awaitable<BlockRead> take_ahead() {
        spare_ = std::move(unsent_.block);
        co_return co_await take();
    }

  private:
    asio::awaitable<BlockRead> take() {
        std::optional<BlockRead> read = co_await read_.get();
        if (!read) co_return BlockRead{.end = TurnEnd::Ended};
        unsent_ = std::move(read->unsent);
        co_return BlockRead{.end = read->end, .error = read->error};
    }
    std::error_code start(Unsent unsent) {
        return read_.start([file = file_, unsent = std::move(unsent)]() mutable {
            return read_on_pool(*file, std::move(unsent));
        });
    }

    const std::shared_ptr<const SpoolFd> file_;
    BlockCache& blocks_;
    PendingCall<BlockRead> read_;
    Unsent unsent_;
    BlockCache::Block spare_;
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

    bool paced() const noexcept { return own_ || shared_ != nullptr; }

    /// Once the socket has room again; the error text if it fails first.
    asio::awaitable<std::optional<std::string>> wait_for_room() {
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, use_tuple);
        if (ec) co_return ec.message();
        co_return std::nullopt;
    }

    /// A descriptor of its own on the socket, for writes off the stream's
    /// thread; none when the system has none to give.
    std::shared_ptr<const SpoolFd> own_descriptor() {
        const int fd = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
        return fd < 0 ? nullptr : std::make_shared<const SpoolFd>(fd);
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

// The bytes sent so far, counted, reported and logged as they go.
class Progress {
  public:
    Progress(const Transfer& t, std::uint64_t size) : t_(t), size_(size) {}

    void add(std::uint64_t n) {
        if (n == 0) return;
        sent_ += n;
        if (t_.options.counted) t_.options.counted->add(n);
        if (t_.options.on_progress) t_.options.on_progress(sent_, size_);
        if (const auto now = std::chrono::steady_clock::now();
            now - last_log_ >= t_.options.progress_interval) {
            QP_INFO(kLogTarget, "pool {}: streamed {}/{} bytes to {}", t_.target.pool, sent_, size_,
                    t_.address);
            last_log_ = now;
        }
    }
    std::uint64_t sent() const noexcept { return sent_; }

  private:
    const Transfer& t_;
    const std::uint64_t size_;
    std::uint64_t sent_ = 0;
    std::chrono::steady_clock::time_point last_log_ = std::chrono::steady_clock::now();
};

// A stream whose socket always has room would otherwise hold its worker
// thread, and its cancellation, for the whole file.
constexpr int kBlocksBetweenYields = 8;

// A turn on the blocking pool sends 8 MiB at most: few enough hops that
// they cost nothing beside the sending, and a thread of the pool back for
// other calls within a few milliseconds.
constexpr std::uint64_t kBytesPerTurn = 8 << 20;

using Sent = std::expected<void, std::string>;

std::string read_failure(int error) {
    return fmt::format("read spool file: {}", os_error(error));
}

// The blocks the page cache serves at once, read in place and written from
// the stream's thread; false once a block would have to come from the disk
// (at once where the platform cannot tell), with the file where it stopped.
asio::awaitable<std::expected<bool, std::string>> send_cached(const Transfer& t,
                                                              const SpoolFd& file,
                                                              const BlockCache::Block& block,
                                                              PoolWriter& writer,
                                                              Progress& progress) {
    auto executor = co_await asio::this_coro::executor;
    for (int since_yield = 1;; ++since_yield) {
        const auto got = read_if_cached(file.get(), {block.data(), block.size()});
        if (!got) co_return false;
        if (*got == 0) co_return true;
        if (auto error = co_await writer.write({block.data(), static_cast<std::size_t>(*got)})) {
            co_return std::unexpected(fmt::format("stream to {}: {}", t.address, *error));
        }
        progress.add(static_cast<std::uint64_t>(*got));
        if (since_yield % kBlocksBetweenYields == 0)
            co_await asio::post(executor, asio::use_awaitable);
    }
}

// Whether a turn's end ends the stream: with the file sent, or its failure.
std::optional<Sent> stream_end(const Transfer& t, TurnEnd end, int error) {
    switch (end) {
        case TurnEnd::FileEnd:
            return Sent{};
        case TurnEnd::ReadFailed:
            return std::unexpected(read_failure(error));
        case TurnEnd::SendFailed:
        case TurnEnd::Refused:
            return std::unexpected(fmt::format("stream to {}: {}", t.address, os_error(error)));
        case TurnEnd::Ended:
            return std::unexpected(fmt::format("stream to {} aborted", t.address));
        case TurnEnd::Paused:
        case TurnEnd::SocketFull:
            break;
    }
    return std::nullopt;
}

// An unpaced stream: the file onto the socket in turns on the blocking
// pool, with no copy through the process; between turns that found the
// socket full the stream waits for room.
asio::awaitable<Sent> send_whole_file(const Transfer& t, FileSender& sender, PoolWriter& writer,
                                      Progress& progress) {
    while (true) {
        const FileTurn turn = co_await sender.turn(kBytesPerTurn);
        progress.add(turn.sent);
        if (auto end = stream_end(t, turn.end, turn.error)) co_return std::move(*end);
        if (turn.end != TurnEnd::SocketFull) continue;
        if (auto error = co_await writer.wait_for_room()) {
            co_return std::unexpected(fmt::format("stream to {}: {}", t.address, *error));
        }
    }
}

// A paced stream's blocks that must come from the disk, each written on
// the stream's timer while the next is read beside it.
asio::awaitable<Sent> send_from_disk(const Transfer& t, DiskReader& disk, PoolWriter& writer,
                                     Progress& progress) {
    while (true) {
        if (disk.unsent().empty()) {
            const BlockRead read = co_await disk.next();
            if (auto end = stream_end(t, read.end, read.error)) co_return std::move(*end);
        }
        const auto rest = disk.unsent();
        const bool ahead = disk.start_ahead();
        if (auto error = co_await writer.write(rest)) {
            co_return std::unexpected(fmt::format("stream to {}: {}", t.address, *error));
        }
        disk.unsent_written();
        progress.add(rest.size());
        if (!ahead) continue;
        const BlockRead read = co_await disk.take_ahead();
        if (auto end = stream_end(t, read.end, read.error)) co_return std::move(*end);
    }
}

// Every block of the file to the pool; the bytes sent. An unpaced stream
// goes out of the page cache with no copy; a paced one (or one whose
// socket cannot have a second descriptor) is copied, block by block, read
// in place while the page cache holds the file where the platform can tell.
asio::awaitable<std::expected<std::uint64_t, std::string>> send_blocks(const Transfer& t,
                                                                       SpoolFd file,
                                                                       PoolWriter& writer,
                                                                       std::uint64_t size) {
    Progress progress(t, size);
    auto socket = writer.paced() ? nullptr : writer.own_descriptor();
    if (socket) {
        FileSender sender({std::make_shared<const SpoolFd>(std::move(file)), std::move(socket)},
                          t.blocking, 0, size);
        const auto sent = co_await send_whole_file(t, sender, writer, progress);
        if (!sent) co_return std::unexpected(sent.error());
        co_return progress.sent();
    }
    BlockCache& blocks = block_cache(co_await asio::this_coro::executor);
    auto taken = blocks.take();
    if (!taken)
        co_return std::unexpected(
            fmt::format("stream to {}: {}", t.address, taken.error().message()));
    const auto whole = co_await send_cached(t, file, *taken, writer, progress);
    if (!whole) co_return std::unexpected(whole.error());
    if (!*whole) {
        DiskReader disk(std::make_shared<const SpoolFd>(std::move(file)), t.blocking, blocks,
                        std::move(*taken));
        const auto sent = co_await send_from_disk(t, disk, writer, progress);
        if (!sent) co_return std::unexpected(sent.error());
    }
    co_return progress.sent();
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

    PoolWriter writer(std::move(*connected), t.target.rate_limit, t.options.pace.get());

    const auto sent = co_await send_blocks(t, std::move(opened->fd), writer, opened->size);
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
