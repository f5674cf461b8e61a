// The cancellation token and the unbounded channel, driven from coroutines on
// a multi-threaded io_context and from plain threads.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <random>
#include <thread>

#include "async_runtime.hpp"
#include "eventually.hpp"
#include "quarn_sync/awaitable.hpp"
#include "quarn_sync/cancel_token.hpp"
#include "quarn_sync/channel.hpp"
#include "quarn_sync/gate.hpp"
#include "quarn_sync/pacer.hpp"
#include "quarn_sync/receive_within.hpp"
#include "quarn_sync/run_on.hpp"

#include "scoped_thread.hpp"

namespace quarn::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using sync::use_tuple;

using Runtime = test::AsyncRuntime;

// Bookings on a virtual schedule, with the clock given: the waits the
// senders are told, one step at a time.
TEST(Pacer, BookingsFollowOneAnotherAtTheRate) {
    using Clock = Pacer::Clock;
    const Clock::time_point t0{std::chrono::seconds(1000)};
    struct Step {
        std::chrono::milliseconds at;  // since t0
        std::uint64_t bytes;
        std::chrono::milliseconds wait;
    };
    // 1000 bytes per second.
    const Step steps[] = {
        {0ms, 500, 0ms},       // the first goes at once, its schedule a few ms back
        {0ms, 500, 495ms},     // behind it
        {100ms, 1000, 895ms},  // behind both, whatever the clock says
        {5000ms, 100, 0ms},    // after an idle spell: at once, with no credit...
        {5000ms, 100, 95ms},   // ...saved up for a burst but the few ms of catching up
    };
    Pacer pacer(1000);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        EXPECT_EQ(
            std::chrono::duration_cast<std::chrono::milliseconds>(pacer.book(s.bytes, t0 + s.at)),
            s.wait);
    }
    EXPECT_EQ(pacer.slice(), 50u);
    EXPECT_EQ(Pacer(7).slice(), 1u);
    // A huge booking at the lowest rate neither overflows nor goes negative.
    Pacer slow(1);
    EXPECT_EQ(slow.book(UINT64_MAX, t0), Clock::duration(0));
    EXPECT_GT(slow.book(1, t0), std::chrono::hours(24 * 365));
}

TEST(Pacer, TheLongerOfTwoWaitsAndTheSmallerSlice) {
    const Pacer::Clock::time_point t0{std::chrono::seconds(1)};
    Pacer own(1000);
    Pacer shared(4000);
    EXPECT_EQ(book_both(&own, &shared, 1000, t0), Pacer::Clock::duration(0));
    // The next 1000 bytes: 1 s behind on its own pace, 0.25 s on the shared
    // one; the wait is the longer, all the way to its turn.
    EXPECT_EQ(book_both(&own, &shared, 1000, t0), std::chrono::seconds(1) - Pacer::kCatchUp);
    EXPECT_EQ(book_both(nullptr, &shared, 1000, t0),
              std::chrono::milliseconds(500) - Pacer::kCatchUp);
    EXPECT_EQ(book_both(nullptr, nullptr, 1000, t0), Pacer::Clock::duration(0));
    // A turn within the slack is taken at once.
    Pacer fast(1'000'000);
    EXPECT_EQ(book_both(&fast, nullptr, 1000, t0), Pacer::Clock::duration(0));
    EXPECT_EQ(book_both(&fast, nullptr, 1000, t0), Pacer::Clock::duration(0));  // 1 ms behind
    // Past the slack, a sender waits for the whole way, so that the next
    // slack's worth goes without a wait of its own: one wait per slack.
    Pacer steady(1'000'000);  // 1000 bytes a millisecond
    int waits = 0;
    auto now = t0;
    for (int chunk = 0; chunk < 200; ++chunk) {
        const auto wait = book_both(&steady, nullptr, 1000, now);
        if (wait > Pacer::Clock::duration(0)) {
            EXPECT_GT(wait, kPaceSlack);
            ++waits;
            now += wait;
        }
    }
    // 200 ms of bytes from 5 ms of catching up: a wait per slack or so.
    EXPECT_LE(waits, std::chrono::milliseconds(200) / kPaceSlack + 1);
    EXPECT_GE(now - t0, std::chrono::milliseconds(200) - Pacer::kCatchUp - kPaceSlack);
    EXPECT_EQ(slice_of(&own, &shared, 1 << 20), 50u);
    EXPECT_EQ(slice_of(nullptr, &shared, 1 << 20), 200u);
    EXPECT_EQ(slice_of(nullptr, nullptr, 1 << 20), 1u << 20);
}

// Many threads booking at once never book more than the rate allows.
TEST(Pacer, SendersOnManyThreadsShareOneSchedule) {
    Pacer pacer(1'000'000);
    const auto t0 = Pacer::Clock::now();
    std::atomic<Pacer::Clock::rep> latest{0};
    std::vector<test::ScopedThread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            for (int n = 0; n < 1000; ++n) {
                const auto wait = pacer.book(1000, t0).count();
                auto seen = latest.load();
                while (wait > seen && !latest.compare_exchange_weak(seen, wait)) {
                }
            }
        });
    }
    senders.clear();
    // 4000 bookings of 1000 bytes at 1 MB/s: the last starts 3.999 s after
    // the first, which started a catch-up's few ms back.
    EXPECT_EQ(Pacer::Clock::duration(latest.load()),
              std::chrono::milliseconds(3999) - Pacer::kCatchUp);
}

TEST(CancelToken, EveryWaiterWakesOnceAndLaterWaitsCompleteAtOnce) {
    Runtime rt;
    CancelToken token;
    std::atomic<int> woken{0};
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 8; ++i) {
        waiters.push_back(asio::co_spawn(
            rt.strand(),
            [token, &woken]() -> asio::awaitable<void> {
                auto [ec] = co_await token.async_wait(use_tuple);
                EXPECT_FALSE(ec);
                ++woken;
            },
            asio::use_future));
    }
    ASSERT_TRUE(test::eventually([&] { return token.waiting() == 8; }, 5s));
    EXPECT_EQ(woken, 0);
    CancelToken copy = token;  // any holder may fire it
    copy.cancel();
    copy.cancel();  // a second time changes nothing
    for (auto& w : waiters) ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(woken, 8);
    EXPECT_TRUE(token.is_cancelled());
    rt.run([token]() -> asio::awaitable<int> {
        auto [ec] = co_await token.async_wait(use_tuple);
        co_return ec ? 1 : 0;
    }());
}

TEST(CancelToken, AWaitLosingARaceIsAbandoned) {
    Runtime rt;
    CancelToken token;
    const int winner = rt.run([token]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        auto result = co_await (token.async_wait(asio::use_awaitable) ||
                                timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(result.index());
    }());
    EXPECT_EQ(winner, 1);
    token.cancel();  // no parked waiter is left to wake
}

TEST(Channel, DeliversInOrderThenReportsClosed) {
    Runtime rt;
    auto [sender, receiver] = make_channel<int>();
    test::ScopedThread producer([s = std::move(sender)] {
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.send(i));
    });
    const std::vector<int> got = rt.run([&r = receiver]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> values;
        while (true) {
            auto [ec, v] = co_await r.async_receive(use_tuple);
            if (ec == asio::experimental::error::channel_closed) break;
            EXPECT_FALSE(ec);
            values.push_back(v);
        }
        co_return values;
    }());
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_TRUE(std::ranges::is_sorted(got));
}

TEST(Channel, ClosedOnlyWhenTheLastCopyOfTheSenderGoes) {
    auto [sender, receiver] = make_channel<std::string>();
    std::optional<Sender<std::string>> copy(sender);
    ASSERT_TRUE(sender.send("a"));
    { auto gone = std::move(sender); }
    EXPECT_FALSE(receiver.is_closed());
    ASSERT_TRUE(copy->send("b"));
    copy.reset();
    EXPECT_FALSE(receiver.is_closed());  // still holds queued values
    EXPECT_EQ(receiver.try_receive(), "a");
    EXPECT_EQ(receiver.try_receive(), "b");
    EXPECT_TRUE(receiver.is_closed());
}

// A newer state of one thing takes the older's place in the queue, so what
// is queued behind it never waits for more than one of them.
TEST(Channel, ASendCanReplaceWhatIsStillQueued) {
    auto [tx, rx] = make_channel<std::pair<char, int>>();
    const auto same_key = [](char key) {
        return [key](const std::pair<char, int>& queued) {
            return queued.first == key;
        };
    };
    ASSERT_TRUE(tx.send({'a', 1}));
    ASSERT_TRUE(tx.send({'b', 1}));
    ASSERT_TRUE(tx.send_replacing({'a', 2}, same_key('a')));  // in a's place
    ASSERT_TRUE(tx.send({'z', 0}));
    ASSERT_TRUE(tx.send_replacing({'c', 1}, same_key('c')));  // none queued: last
    std::vector<std::pair<char, int>> got;
    while (auto v = rx.try_receive()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<std::pair<char, int>>{{'a', 2}, {'b', 1}, {'z', 0}, {'c', 1}}));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send_replacing({'a', 3}, same_key('a')));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = make_channel<int>();
    ASSERT_TRUE(sender.send(1));
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(2));
}

TEST(Channel, ParkedReceiveWakesOnSendAndOnLastSenderGone) {
    Runtime rt;
    auto [sender, receiver] = make_channel<int>();
    auto first = asio::co_spawn(
        rt.strand(),
        [&r = receiver]() -> asio::awaitable<int> {
            auto [ec, v] = co_await r.async_receive(use_tuple);
            co_return ec ? -1 : v;
        },
        asio::use_future);
    ASSERT_TRUE(test::eventually([&] { return receiver.waiting(); }, 5s));
    ASSERT_TRUE(sender.send(42));
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get(), 42);

    auto second = asio::co_spawn(
        rt.strand(),
        [&r = receiver]() -> asio::awaitable<bool> {
            auto [ec, v] = co_await r.async_receive(use_tuple);
            co_return ec == asio::experimental::error::channel_closed;
        },
        asio::use_future);
    ASSERT_TRUE(test::eventually([&] { return receiver.waiting(); }, 5s));
    { auto gone = std::move(sender); }
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(second.get());
}

TEST(Channel, ReceiveLosingARaceLeavesTheValueQueued) {
    Runtime rt;
    auto [sender, receiver] = make_channel<int>();
    const auto index = rt.run([&r = receiver]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        auto result = co_await (r.async_receive(asio::use_awaitable) ||
                                timer.async_wait(asio::use_awaitable));
        co_return result.index();
    }());
    EXPECT_EQ(index, 1u);
    ASSERT_TRUE(sender.send(7));
    EXPECT_EQ(receiver.try_receive(), 7);
}

// Two channels filled at the same moment while a task races their readiness:
// whichever wait wins, both values stay to be taken. (Racing two receives
// instead can drop the loser's value, which once left a job waiting for a
// stream end that had been taken and thrown away.)
TEST(Channel, ReadinessWaitsRaceWithoutTakingAnything) {
    Runtime rt;
    for (int round = 0; round < 200; ++round) {
        auto [a_tx, a_rx] = make_channel<int>();
        auto [b_tx, b_rx] = make_channel<int>();
        auto raced = asio::co_spawn(
            rt.strand(),
            [&a = a_rx, &b = b_rx]() -> asio::awaitable<void> {
                co_await (a.async_wait_ready(use_tuple) || b.async_wait_ready(use_tuple));
            },
            asio::use_future);
        std::thread other([&tx = b_tx] { ASSERT_TRUE(tx.send(2)); });
        ASSERT_TRUE(a_tx.send(1));
        other.join();
        ASSERT_EQ(raced.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(a_rx.try_receive(), 1);
        EXPECT_EQ(b_rx.try_receive(), 2);
    }
}

TEST(Channel, ReadinessWaitCompletesWhenTheLastSenderGoes) {
    Runtime rt;
    auto [sender, receiver] = make_channel<int>();
    auto waited = asio::co_spawn(
        rt.strand(),
        [&r = receiver]() -> asio::awaitable<bool> {
            auto [ec] = co_await r.async_wait_ready(use_tuple);
            co_return !ec && r.is_closed();
        },
        asio::use_future);
    ASSERT_TRUE(test::eventually([&] { return receiver.waiting(); }, 5s));
    { auto gone = std::move(sender); }
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
}

// What a receive with a deadline reports: the value, the channel's own end,
// nothing (the deadline), or the calling task's cancellation. Only the
// deadline is nullopt; a value sent after it stays queued.
TEST(ReceiveWithin, TellsTheDeadlineApartFromEveryOtherEnd) {
    enum class Then { send_soon, keep_quiet, drop_senders, cancel_task };
    struct Case {
        const char* name;
        Then then;
        std::chrono::milliseconds limit;
        std::optional<error_code> expected;  // nullopt: the deadline passed
    };
    const Case cases[] = {
        {"a value in time", Then::send_soon, 5000ms, error_code{}},
        {"nothing in time", Then::keep_quiet, 30ms, std::nullopt},
        {"every sender gone", Then::drop_senders, 5000ms,
         asio::experimental::error::channel_closed},
        {"the task cancelled", Then::cancel_task, 5000ms, asio::error::operation_aborted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt;
        auto [sender, receiver] = make_channel<int>();
        auto strand = rt.strand();
        asio::cancellation_signal cancel;
        auto result = asio::co_spawn(strand, receive_within(receiver, c.limit),
                                     asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        if (c.then != Then::keep_quiet) {
            ASSERT_TRUE(test::eventually([&] { return receiver.waiting(); }, 5s));
        }
        switch (c.then) {
            case Then::send_soon:
                ASSERT_TRUE(sender.send(7));
                break;
            case Then::keep_quiet:
                break;
            case Then::drop_senders: {
                auto gone = std::move(sender);
                break;
            }
            case Then::cancel_task:
                asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
                break;
        }
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        const auto got = result.get();
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) {
            ASSERT_TRUE(sender.send(8));
            EXPECT_EQ(receiver.try_receive(), 8);
            continue;
        }
        EXPECT_EQ(std::get<0>(*got), *c.expected);
        if (!std::get<0>(*got)) {
            EXPECT_EQ(std::get<1>(*got), 7);
        }
    }
}

TEST(Gate, LetsInAtMostNPerKeyInTheOrderTheyCame) {
    Runtime rt;
    Gate gate(2);
    std::optional<Gate::Ticket> first(gate.enter("a:80")), second(gate.enter("a:80"));
    std::optional<Gate::Ticket> third(gate.enter("a:80")), fourth(gate.enter("a:80"));
    const Gate::Ticket other = gate.enter("b:80");
    EXPECT_TRUE(first->admitted() && second->admitted() && other.admitted());
    EXPECT_FALSE(third->admitted() || fourth->admitted());
    EXPECT_EQ(gate.waiting(), 2u);

    std::mutex mutex;
    std::vector<int> order;
    auto wait_for = [&](const Gate::Ticket& ticket, int n) {
        return asio::co_spawn(
            rt.strand(),
            [&ticket, &mutex, &order, n]() -> asio::awaitable<void> {
                auto [ec] = co_await ticket.async_wait(use_tuple);
                EXPECT_FALSE(ec);
                const std::lock_guard lock(mutex);
                order.push_back(n);
            },
            asio::use_future);
    };
    // The later one parks first: the queue's order counts, not the waits'.
    auto fourth_in = wait_for(*fourth, 4);
    auto third_in = wait_for(*third, 3);
    EXPECT_EQ(fourth_in.wait_for(50ms), std::future_status::timeout);
    first.reset();
    ASSERT_EQ(third_in.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fourth_in.wait_for(50ms), std::future_status::timeout);
    second.reset();
    ASSERT_EQ(fourth_in.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{3, 4}));
    EXPECT_EQ(gate.waiting(), 0u);
}

TEST(Gate, ATicketGivesUpItsPlaceWhateverBecameOfItsWait) {
    Runtime rt;
    Gate gate(1);
    std::optional<Gate::Ticket> inside(gate.enter("k"));
    std::optional<Gate::Ticket> leaving(gate.enter("k")), next(gate.enter("k"));
    // A wait that loses a race leaves its ticket queued...
    const int winner = rt.run([&t = *leaving]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        auto result =
            co_await (t.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(result.index());
    }());
    EXPECT_EQ(winner, 1);
    EXPECT_EQ(gate.waiting(), 2u);
    // ...until the ticket goes, which passes nothing on.
    leaving.reset();
    EXPECT_EQ(gate.waiting(), 1u);
    EXPECT_FALSE(next->admitted());
    inside.reset();
    EXPECT_TRUE(next->admitted());
    // A place let in but never used is given back when its ticket goes.
    const Gate::Ticket last = gate.enter("k");
    EXPECT_FALSE(last.admitted());
    next.reset();
    EXPECT_TRUE(last.admitted());
}

}  // namespace
}  // namespace quarn::sync

namespace quarn::sync {
namespace {

using Strand = asio::strand<asio::any_io_executor>;

asio::awaitable<bool> is_on(Strand strand) {
    co_return strand.running_in_this_thread();
}

asio::awaitable<error_code> wait_for_ever(Strand strand, std::atomic<bool>& waiting) {
    asio::steady_timer never(strand, asio::steady_timer::time_point::max());
    waiting = true;
    auto [ec] = co_await never.async_wait(use_tuple);
    co_return ec;
}

asio::awaitable<bool> is_run_on(Strand strand) {
    co_return co_await run_on(strand, is_on(strand));
}

asio::awaitable<error_code> wait_for_ever_on(Strand strand, std::atomic<bool>& waiting) {
    co_return co_await run_on(strand, wait_for_ever(strand, waiting));
}

asio::awaitable<int> one() {
    co_return 1;
}

// The caller moves on to its next operation once the work has ended. How it
// ended comes back as a value: an exception rethrown on the test's thread
// would race, in TSan's eyes, with its release on a worker (libstdc++'s
// reference count is not instrumented).
enum class Ended { normally, aborted, otherwise };

asio::awaitable<Ended> run_one_then_wait(Strand strand) {
    try {
        co_await run_on(strand, one());
        asio::steady_timer next(co_await asio::this_coro::executor, 0ms);
        co_await next.async_wait(use_tuple);
    } catch (const boost::system::system_error& e) {
        co_return e.code() == asio::error::operation_aborted ? Ended::aborted : Ended::otherwise;
    }
    co_return Ended::normally;
}

TEST(RunOn, RunsTheWorkOnTheGivenExecutorAndPassesTheCancellationThere) {
    Runtime rt;
    const Strand there = asio::make_strand(rt.executor());
    EXPECT_TRUE(rt.run(is_run_on(there)));

    asio::cancellation_signal cancel;
    auto home = rt.strand();
    std::atomic<bool> waiting{false};
    auto result = asio::co_spawn(home, wait_for_ever_on(there, waiting),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(test::eventually([&] { return waiting.load(); }, 5s));
    asio::post(home, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), asio::error::operation_aborted);
}

// A cancellation that arrives while the work ends: the hand-over to the
// other executor must not reach a handler the caller has dropped since. Run
// under the sanitizers, which see the use after free that a lost race leaves.
TEST(RunOn, ACancellationRacingTheEndOfTheWorkIsSafe) {
    Runtime rt;
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> spins(0, 400);
    for (int round = 0; round < 3000; ++round) {
        auto home = rt.strand();
        auto cancel = std::make_shared<asio::cancellation_signal>();
        auto ended = asio::co_spawn(home, run_one_then_wait(asio::make_strand(rt.executor())),
                                    asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
        for (int i = spins(rng); i > 0; --i) std::this_thread::yield();
        asio::post(home, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
        ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "round " << round;
        ASSERT_NE(ended.get(), Ended::otherwise) << "round " << round;
    }
}

// The runner's shape: a job's streams run on strands of their own, each a
// three-way race, and the job races its cancellation against their ends.
// Every resumption may land on another worker thread; a compiler that keeps
// a thread-local's address across a suspension gets this wrong, and Asio's
// recycled frames then corrupt the heap (seen with clang 16 when optimising).
asio::awaitable<void> never_before(std::chrono::steady_clock::time_point at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<int> hops(int n) {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < n; ++i) co_await asio::post(executor, asio::use_awaitable);
    co_return n;
}

asio::awaitable<int> racing_stream(CancelToken cancel, int n) {
    auto raced = co_await (cancel.async_wait(asio::use_awaitable) ||
                           never_before(std::chrono::steady_clock::now() + 60s) || hops(n));
    co_return static_cast<int>(raced.index());
}

asio::awaitable<int> racing_job(asio::any_io_executor io, int streams) {
    CancelToken cancel;
    auto [ends, ended] = make_channel<int>();
    for (int s = 0; s < streams; ++s) {
        auto strand = asio::make_strand(io);
        asio::co_spawn(strand, racing_stream(cancel, 1 + s),
                       asio::bind_executor(strand, [ends](std::exception_ptr, int index) {
                           static_cast<void>(ends.send(index));
                       }));
    }
    int won_by_work = 0;
    for (int got = 0; got < streams;) {
        if (auto index = ended.try_receive()) {
            ++got;
            won_by_work += *index == 2 ? 1 : 0;
            continue;
        }
        co_await (cancel.async_wait(use_tuple) || ended.async_wait_ready(use_tuple));
    }
    co_return won_by_work;
}

TEST(AwaitableOperators, RacesOnManyStrandsAcrossWorkerThreads) {
    Runtime rt;
    constexpr int kJobs = 200, kStreams = 4;
    for (int round = 0; round < 10; ++round) {
        std::vector<std::future<int>> jobs;
        for (int j = 0; j < kJobs; ++j) {
            jobs.push_back(rt.start(racing_job(rt.executor(), kStreams)));
        }
        for (auto& job : jobs) {
            ASSERT_EQ(job.wait_for(20s), std::future_status::ready);
            EXPECT_EQ(job.get(), kStreams);
        }
    }
}

// Every task's executor is a strand wrapped in an any_io_executor, shared by
// reference count, and the last copy is often dropped on another thread than
// the one that used the strand last. Asio frees it after an acquire fence,
// which the race detector cannot see unless the build swaps Asio's counts for
// ones it follows; this is the case that failed the detector's runs at random.
TEST(ExecutorLifetime, LastCopyDroppedOnAnotherThreadThanItsLastUser) {
    asio::io_context context;
    std::optional<asio::any_io_executor> last{
        asio::make_strand(asio::any_io_executor(context.get_executor()))};
    std::optional<asio::any_io_executor> other{*last};
    std::atomic<bool> dropped{false};
    test::ScopedThread user([&] {
        EXPECT_FALSE(other->target<Strand>()->running_in_this_thread());
        other.reset();
        dropped.store(true, std::memory_order_relaxed);  // no ordering on purpose
    });
    while (!dropped.load(std::memory_order_relaxed)) std::this_thread::yield();
    last.reset();
}

}  // namespace
}  // namespace quarn::sync
