// Streaming a spool file to real TCP receivers on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <future>
#include <thread>
#include <vector>

#include "async_runtime.hpp"
#include "digest.hpp"
#include "eventually.hpp"
#include "global_log.hpp"
#include "runtime/turn_queue.hpp"
#include "tcp_receiver.hpp"
#include "temp_dir.hpp"
#include "transfer/file_turn.hpp"
#include "transfer/send.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Mode = test::TcpReceiver::Mode;

#if defined(__FreeBSD__)
using MincoreVector = char;
#else
using MincoreVector = unsigned char;
#endif

// Drops the file's pages from `from` on out of the page cache; false when
// some stay (a file system that keeps files in memory has none to drop).
bool evict(const std::filesystem::path& path, std::size_t from = 0) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct stat st {};
    ::fstat(fd, &st);
    ::fdatasync(fd);
    ::posix_fadvise(fd, static_cast<off_t>(from), 0, POSIX_FADV_DONTNEED);
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    bool out = map != MAP_FAILED;
    if (out) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::vector<MincoreVector> pages((size + page - 1) / page);
        out = ::mincore(map, size, pages.data()) == 0 &&
              std::none_of(pages.begin() + static_cast<std::ptrdiff_t>(from / page), pages.end(),
                           [](MincoreVector p) { return (p & 1) != 0; });
        ::munmap(map, size);
    }
    ::close(fd);
    return out;
}

// Where the platform can tell that a read would wait for the disk, a paced
// stream reads the cached part of a file in place, and only the rest on
// the pool.
#if defined(__linux__) && !defined(QP_PORTABLE_IO)
constexpr bool kCachedReadsInPlace = true;
#else
constexpr bool kCachedReadsInPlace = false;
#endif

// Runs stream_to_pool against TCP receivers inside the test process and checks the bytes that
// arrive and the exact error text or log line that results. A test writes a spool file, picks the
// receiver mode that gives the peer behaviour it needs, and drives the coroutine through rt_. Most
// go through stream(), which waits for the end; the cancel test uses rt_.start so that it can act
// while the stream is pending. The fixture is built anew for each test, so a cancelled cancel_
// does not carry over into the next one.
class Send : public ::testing::Test {
  protected:
    std::filesystem::path spool_file(const std::string& body) {
        const auto path = dir_ / "image.zfs";
        test::write_file(path, body);
        return path;
    }

    // Blocks the test thread until the coroutine has ended, so the assertions that follow see the
    // final outcome. An expected failure comes back in the result's outcome and is not thrown.
    StreamResult stream(const TargetSpec& target, const std::filesystem::path& file,
                        StreamOptions options = {}) {
        return rt_.run(stream_to_pool(target, file, cancel_, rt_.blocking(), options));
    }

    // The timeout is in seconds: 1 gives the "timeout 1s" text in the deadline test.
    static TargetSpec to(unsigned short port, std::uint64_t timeout = 30,
                         std::string host = "127.0.0.1") {
        return {"p1", std::move(host), port, timeout};
    }

    // The port number is read before the receiver is destroyed on return, so the caller holds a
    // port whose listener has just gone.
    static unsigned short refused_port() {
        test::TcpReceiver gone;
        return gone.port();
    }

    // Declared first and so destroyed last, after the runtime whose coroutines open files in it.
    test::TempDir dir_;
    test::AsyncRuntime rt_;
    sync::CancelToken cancel_;
};

// The sizes cover no data, a single byte, and 3 MiB + 5 = 3,145,733 bytes, which is no whole
// number of power-of-two blocks, so a lost short tail would show.
TEST_F(Send, TheBytesOnTheWireAreTheFile) {
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{3 * 1024 * 1024 + 5}}) {
        test::TcpReceiver receiver;
        const std::string body = test::random_bytes(size);
        const auto r = stream(to(receiver.port()), spool_file(body));
        EXPECT_EQ(r.pool, "p1");
        ASSERT_TRUE(r.outcome) << r.outcome.error();
        const auto got = receiver.wait_for(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), body.size());
        // Comparing digests keeps a mismatch down to two short strings instead of megabytes of
        // random bytes.
        EXPECT_EQ(test::sha256_hex(got[0]), test::sha256_hex(body));
    }
}

TEST_F(Send, EmptyFileLogsZeroBytes) {
    auto& log = test::GlobalLog::instance();
    test::TcpReceiver receiver;
    ASSERT_TRUE(stream(to(receiver.port()), spool_file("")).outcome);
    // The log is shared by the whole process; the port in the text ties the line to this receiver.
    EXPECT_EQ(log.count(fmt::format("pool p1: stream to 127.0.0.1:{} done, 0 bytes total",
                                    receiver.port())),
              1u);
}

TEST_F(Send, RefusedPort) {
    const unsigned short port = refused_port();  // nobody listens there any more
    const auto r = stream(to(port), spool_file("data"));
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(), fmt::format("connect 127.0.0.1:{}: Connection refused", port));
}

// A receiver is listening, so the error can only come from the file and not from the connect.
TEST_F(Send, MissingSpoolFile) {
    test::TcpReceiver receiver;
    const auto r = stream(to(receiver.port()), dir_ / "missing.zfs");
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(), "open spool file: No such file or directory");
}

TEST_F(Send, LinkOrFifoUnderTheFinalNameIsNotFollowed) {
    test::TcpReceiver receiver;
    test::write_file(dir_ / "secret", "not for the pool");
    std::filesystem::create_symlink(dir_ / "secret", dir_ / "link.zfs");
    auto r = stream(to(receiver.port()), dir_ / "link.zfs");
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(), "open spool file: " + test::symlink_refusal());
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so getting an error back also shows that the stream does not hang.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.zfs").c_str(), 0600), 0);
    r = stream(to(receiver.port()), dir_ / "fifo.zfs");
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(), "open spool file: not a regular file");
    // No connection after two refusals means that the file is opened and checked before the pool
    // is contacted.
    EXPECT_EQ(receiver.accepted(), 0u);
}

TEST_F(Send, ReceiverThatClosesAtOnce) {
    test::TcpReceiver receiver(Mode::CloseAtOnce);
    const auto r = stream(to(receiver.port()), spool_file(test::random_bytes(16 << 20)));
    // Either a write fails, or every byte was handed over before the reset.
    if (!r.outcome) {
        EXPECT_THAT(r.outcome.error(),
                    StartsWith(fmt::format("stream to 127.0.0.1:{}: ", receiver.port())));
    }
}

TEST_F(Send, TriesEveryAddressInOrder) {
    using boost::asio::ip::tcp;
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    const tcp::endpoint refused(loopback, refused_port());
    const tcp::endpoint also_refused(loopback, refused_port());
    test::TcpReceiver receiver;
    const tcp::endpoint listening(loopback, receiver.port());
    // Returns the connected peer's port as text, or the error, so one string comparison tells
    // which endpoint was used. The endpoints are a parameter of the inner coroutine, which puts
    // them in its frame; a capture would live in the temporary closure instead.
    const auto connect = [&](std::vector<tcp::endpoint> endpoints) {
        return rt_.run([](std::vector<tcp::endpoint> e) -> boost::asio::awaitable<std::string> {
            auto socket = co_await connect_first(std::move(e));
            co_return socket ? std::to_string(socket->remote_endpoint().port()) : socket.error();
        }(std::move(endpoints)));
    };
    EXPECT_EQ(connect({refused, listening}), std::to_string(receiver.port()));
    EXPECT_EQ(connect({refused, also_refused}), "Connection refused");
    // With no endpoint there is no failed connect to take an error from, so the empty list has a
    // message of its own.
    EXPECT_EQ(connect({}), "could not resolve to any address");
}

TEST_F(Send, HostNamesAreResolved) {
    test::TcpReceiver receiver;
    const std::string body = test::random_bytes(100'000);
    const auto r = stream(to(receiver.port(), 30, "localhost"), spool_file(body));
    ASSERT_TRUE(r.outcome) << r.outcome.error();
    EXPECT_EQ(receiver.wait_for(1).at(0), body);
}

TEST_F(Send, DeadlineCoversTheWholeTransfer) {
    test::TcpReceiver receiver(Mode::NeverRead);
    // 64 MiB is meant to be more than the socket buffers take, so with a peer that never reads the
    // writes stall and the one-second deadline falls in mid-transfer.
    const auto file = spool_file(test::random_bytes(64 << 20));
    const auto started = std::chrono::steady_clock::now();  // not counting the file's making
    const auto r = stream(to(receiver.port(), 1), file);
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(),
              fmt::format("stream to 127.0.0.1:{}: timeout 1s", receiver.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(Send, CancelEndsAStreamBlockedOnASlowPool) {
    test::TcpReceiver receiver(Mode::NeverRead);
    auto pending = rt_.start(stream_to_pool(
        to(receiver.port()), spool_file(test::random_bytes(64 << 20)), cancel_, rt_.blocking()));
    ASSERT_TRUE(test::eventually([&] { return receiver.accepted() == 1; }, 10s));
    // Cancelling only after the accept and the stall makes sure that a blocked write is what gets
    // interrupted, not the connect or a write still making progress.
    ASSERT_TRUE(receiver.wait_until_blocked());
    cancel_.cancel();
    // get() alone would wait without limit if the cancel were ignored; this bounds the wait to 10
    // s.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const auto r = pending.get();
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(), fmt::format("stream to 127.0.0.1:{} aborted", receiver.port()));
}

TEST_F(Send, ProgressLinesArePacedByTime) {
    auto& log = test::GlobalLog::instance();
    test::TcpReceiver receiver(Mode::SlowRead);
    const std::string body = test::random_bytes(32 << 20);  // about a second at 25 MB/s
    StreamOptions options;
    options.progress_interval = 100ms;
    ASSERT_TRUE(stream(to(receiver.port()), spool_file(body), options).outcome);
    // The byte count between prefix and suffix varies from line to line, so lines are matched by
    // both ends.
    const std::string prefix = "pool p1: streamed ";
    const std::string suffix =
        fmt::format("/{} bytes to 127.0.0.1:{}", body.size(), receiver.port());
    const auto progress_lines = [&](const std::string& tail) {
        std::size_t lines = 0;
        for (const auto& r : log.records()) {
            const std::string m = r.value("message", "");
            if (m.starts_with(prefix) && m.ends_with(tail)) ++lines;
        }
        return lines;
    };
    // 33,554,432 bytes at 25 MB/s take about 1.3 s, some 13 intervals of 100 ms. Asking for just
    // one line leaves room for a slow or uneven machine.
    EXPECT_GE(progress_lines(suffix), 1u);
    // With the default interval, a stream that ends within 10 s logs none.
    test::TcpReceiver fast;
    ASSERT_TRUE(stream(to(fast.port()), spool_file(body)).outcome);
    EXPECT_EQ(progress_lines(fmt::format("/{} bytes to 127.0.0.1:{}", body.size(), fast.port())),
              0u);
}

// A pace is a floor on the time a stream takes, never a ceiling on its
// correctness: the bytes are the file's, however they are spaced.
TEST_F(Send, AStreamKeepsToItsOwnPaceAndStreamsShareTheCommonOne) {
    const std::string body = test::random_bytes(2 << 20);
    const auto file = spool_file(body);
    {
        test::TcpReceiver receiver;
        auto target = to(receiver.port());
        target.rate_limit = 1 << 20;
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(stream(target, file).outcome);
        // The first slice goes at once: 2 MiB at 1 MiB/s end about 2 s later.
        EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);
        EXPECT_EQ(test::sha256_hex(receiver.wait_for(1).at(0)), test::sha256_hex(body));
    }
    // Two streams at once under a shared 2 MiB/s: 4 MiB in about 2 s.
    StreamOptions options;
    options.pace = std::make_shared<sync::Pacer>(2 << 20);
    test::TcpReceiver a;
    test::TcpReceiver b;
    const auto began = std::chrono::steady_clock::now();
    auto first = rt_.start(stream_to_pool(to(a.port()), file, cancel_, rt_.blocking(), options));
    auto second = rt_.start(stream_to_pool(to(b.port()), file, cancel_, rt_.blocking(), options));
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);
    EXPECT_TRUE(first.get().outcome);
    EXPECT_TRUE(second.get().outcome);
    EXPECT_EQ(test::sha256_hex(a.wait_for(1).at(0)), test::sha256_hex(body));
    EXPECT_EQ(test::sha256_hex(b.wait_for(1).at(0)), test::sha256_hex(body));
}

TEST_F(Send, AnAbortWhileWaitingForItsTurnIsImmediate) {
    test::TcpReceiver receiver;
    auto target = to(receiver.port());
    target.rate_limit = 1024;  // an hour's worth and more
    auto pending = rt_.start(
        stream_to_pool(target, spool_file(test::random_bytes(4 << 20)), cancel_, rt_.blocking()));
    ASSERT_TRUE(test::eventually([&] { return receiver.accepted() == 1; }, 10s));
    const auto asked = std::chrono::steady_clock::now();
    cancel_.cancel();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    const auto r = pending.get();
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(), fmt::format("stream to 127.0.0.1:{} aborted", receiver.port()));
}

// A file half out of the page cache: while the blocking pool's one thread
// is held, the stream sends no byte that needs the disk, and the worker
// threads stay free; once the pool is free again the stream ends whole. An
// unpaced stream sends everything from the pool; a paced one copies, and
// reads in place what the page cache holds where the platform can tell.
TEST_F(Send, APartNotInThePageCacheIsReadOnTheBlockingPool) {
    const struct {
        const char* name;
        std::optional<std::uint64_t> rate_limit;
        bool cached_half_in_place;
    } cases[] = {
        {"unpaced", std::nullopt, false},
        {"paced", std::uint64_t{8} << 30, kCachedReadsInPlace},
    };
    const std::string body = test::random_bytes(64 << 20);  // more than the sockets hold
    const std::size_t half = body.size() / 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = spool_file(body);
        if (!evict(path, half))
            GTEST_SKIP() << "this file system keeps files in memory: no page to miss";
        BlockingPool pool(1);
        test::TcpReceiver receiver(Mode::Gated);
        auto target = to(receiver.port());
        target.rate_limit = c.rate_limit;
        auto pending = rt_.start(stream_to_pool(target, path, cancel_, BlockingExecutor(pool)));
        ASSERT_TRUE(receiver.wait_until_blocked()) << "the stream never filled the socket";
        ASSERT_LT(receiver.unread(), half);

        std::promise<void> hold;
        auto work = [held = hold.get_future().share()] {
            held.wait();
        };
        ASSERT_FALSE(pool.post(work));
        ASSERT_TRUE(evict(path, half)) << "the stream read ahead of what it sent";
        receiver.release();
        auto probe = rt_.start([]() -> asio::awaitable<int> {
            co_return 1;
        }());
        EXPECT_EQ(probe.wait_for(2s), std::future_status::ready) << "a worker thread is held";
        if (c.cached_half_in_place) {
            ASSERT_TRUE(test::eventually([&] { return receiver.received() >= half; }, 10s));
        }
        std::this_thread::sleep_for(500ms);
        EXPECT_LT(receiver.received(), body.size())
            << "the stream read the disk on a worker thread";
        EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

        hold.set_value();
        ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
        const auto r = pending.get();
        ASSERT_TRUE(r.outcome) << r.outcome.error();
        EXPECT_EQ(test::sha256_hex(receiver.wait_for(1).at(0)), test::sha256_hex(body));
    }
}

// A plain client connection, opened where the test wants the lowest free
// descriptor number.
class ClientSocket {
  public:
    explicit ClientSocket(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~ClientSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;
    bool connected() const noexcept { return connected_; }

  private:
    int fd_;
    bool connected_ = false;
};

// A stream aborted while its next turn waits for the blocking pool: its
// connection closes at once, not when the turn comes, and the turn then
// sends nothing, neither on it nor to what the stream's closed descriptor
// number names by then (here a connection to another receiver).
TEST_F(Send, ATurnLeftOnThePoolByAnAbortedStreamClosesAtOnceAndSendsNothing) {
    const std::string body = test::random_bytes(64 << 20);  // more than the sockets hold
    const auto path = spool_file(body);
    BlockingPool pool(1);
    test::TcpReceiver receiver(Mode::Gated);
    test::TcpReceiver other;
    auto pending =
        rt_.start(stream_to_pool(to(receiver.port()), path, cancel_, BlockingExecutor(pool)));
    ASSERT_TRUE(receiver.wait_until_blocked()) << "the stream never filled the socket";

    std::promise<void> hold;
    auto work = [held = hold.get_future().share()] {
        held.wait();
    };
    ASSERT_FALSE(pool.post(work));
    receiver.release();
    // The stream has sent what it had and waits for its next turn.
    std::uint64_t settled = receiver.received();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(200ms);
        if (std::exchange(settled, receiver.received()) == settled) break;
    }
    ASSERT_LT(settled, body.size());
    ASSERT_EQ(pending.wait_for(0s), std::future_status::timeout);

    cancel_.cancel();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(pending.get().outcome);
    const auto bodies = receiver.wait_for(1, 10s);
    ASSERT_EQ(bodies.size(), 1u) << "the aborted stream's connection stayed open for its turn";
    EXPECT_EQ(bodies[0].size(), settled) << "a turn sent on after the abort";
    const ClientSocket reused(other.port());
    ASSERT_TRUE(reused.connected());
    hold.set_value();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(other.received(), 0u) << "a turn wrote to a descriptor the stream had closed";
}

// One turn of an unpaced stream, onto a sink that always has room (a
// file: Linux's sendfile writes to any file; the socket it stands in for
// has room whenever its receiver keeps up): the turn runs to its budget
// while no other stream's turn waits for a place, and gives way after its
// share once one does, so that a crowded host's sockets do not run dry in
// its bursts.
TEST(FileTurnTest, RunsToItsBudgetUnlessOtherTurnsWaitThenGivesWayAfterItsShare) {
#if defined(__FreeBSD__)
    GTEST_SKIP() << "FreeBSD's sendfile writes to sockets only";
#endif
    constexpr std::uint64_t kMiB = 1 << 20;
    const test::TempDir dir;
    const std::string body = test::random_bytes(8 << 20);
    test::write_file(dir.path() / "image.zfs", body);
    BlockingPool pool(1);
    TurnQueue crowd(1);  // one call holds its one place, another waits
    std::promise<void> hold;
    const struct Release {
        std::promise<void>& hold;
        ~Release() { hold.set_value(); }
    } release{hold};  // before the pool waits for its thread, whatever fails
    ASSERT_FALSE(
        crowd.submit(BlockingExecutor(pool), [held = hold.get_future().share()] { held.wait(); }));
    ASSERT_FALSE(crowd.submit(BlockingExecutor(pool), [] {}));
    const TurnQueue none_waiting(1);

    const struct {
        const char* name;
        std::uint64_t offset;
        TurnQueue::Waiters waiters;
        std::uint64_t sent;
        TurnEnd end;
    } cases[] = {
        {"no turn waits", 0, none_waiting.waiters(), 3 * kMiB, TurnEnd::Paused},
        {"another turn waits", kMiB, crowd.waiters(), kShareOfTurn, TurnEnd::Paused},
        {"the file ends first", body.size() - kMiB / 2, none_waiting.waiters(), kMiB / 2,
         TurnEnd::FileEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SpoolFd file(::open((dir.path() / "image.zfs").c_str(), O_RDONLY | O_CLOEXEC));
        const auto sink_path = dir.path() / "sink";
        const SpoolFd sink(
            ::open(sink_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_GE(file.get(), 0);
        ASSERT_GE(sink.get(), 0);
        const std::atomic<bool> ending{false};
        const FileTurn turn =
            send_file_turn(file, sink, c.offset, body.size(), 3 * kMiB, ending, c.waiters);
        EXPECT_EQ(turn.sent, c.sent);
        EXPECT_EQ(turn.end, c.end);
        EXPECT_TRUE(test::read_file(sink_path) == body.substr(c.offset, c.sent))
            << "the turn sent other bytes than the file's from its offset";
    }
}

}  // namespace
}  // namespace quarn
