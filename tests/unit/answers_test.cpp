// The answers kept by request id, and the events held for the broker: both
// bounded, both in order.
#include <gtest/gtest.h>

#include "amqp/event_hold.hpp"
#include "methods/answers.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Kind = Answers::Claim::Kind;

// Only the last byte is set here and the others come from Uuid's default initialisation, so the
// same n has to give an equal id each time and two different n give different ids.
Uuid id_of(std::uint8_t n) {
    Uuid id;
    id.bytes[15] = n;
    return id;
}

// The tests hand every time to Answers as an offset from this fixed point, so expiry is checked
// without sleeping.
const Answers::Clock::time_point t0{};

TEST(Answers, AnIdAnsweredIsAnsweredAgainWithTheSameResponse) {
    Answers answers({.keep = 900s, .most = 10});
    EXPECT_EQ(answers.claim(id_of(1), t0).kind, Kind::New);
    answers.answer(id_of(1), "first", t0);
    const auto again = answers.claim(id_of(1), t0 + 1s);
    EXPECT_EQ(again.kind, Kind::Answered);
    EXPECT_EQ(again.response, "first");
    EXPECT_EQ(answers.claim(id_of(2), t0 + 1s).kind, Kind::New);  // another id is new
}

// A delivery while the first is being handled waits for its response, and
// one whose first had nothing to say is told so and is new the next time.
TEST(Answers, ADeliveryWhileTheFirstIsHandledGetsItsResponse) {
    Answers answers({.keep = 900s, .most = 10});
    ASSERT_EQ(answers.claim(id_of(1), t0).kind, Kind::New);
    auto waiting = answers.claim(id_of(1), t0);
    ASSERT_EQ(waiting.kind, Kind::Pending);
    ASSERT_TRUE(waiting.wait);
    // Nothing has been sent yet, so an empty result here shows that the value received below comes
    // from the answer call and was not there before it.
    EXPECT_FALSE(waiting.wait->try_receive());
    answers.answer(id_of(1), "first", t0);
    EXPECT_EQ(waiting.wait->try_receive(), "first");

    ASSERT_EQ(answers.claim(id_of(2), t0).kind, Kind::New);
    auto lost = answers.claim(id_of(2), t0);
    ASSERT_EQ(lost.kind, Kind::Pending);
    // Withdrawing ends the claim without a response: the waiter sees its channel closed rather
    // than a value, and the id can be claimed afresh.
    answers.withdraw(id_of(2));
    EXPECT_TRUE(lost.wait->is_closed());
    EXPECT_EQ(answers.claim(id_of(2), t0).kind, Kind::New);
}

TEST(Answers, AnswersGoAfterTheirTimeAndBeyondTheCountOldestFirst) {
    Answers by_time({.keep = 10s, .most = 10});
    by_time.claim(id_of(1), t0);
    by_time.answer(id_of(1), "one", t0);
    EXPECT_EQ(by_time.claim(id_of(1), t0 + 9s).kind, Kind::Answered);
    // The limit itself counts as expired: with keep at 10s, an answer given at t0 is still there
    // at 9s and gone at exactly 10s.
    EXPECT_EQ(by_time.claim(id_of(1), t0 + 10s).kind, Kind::New);
    // The claim just above made the id pending again, yet the size is 0, so size counts kept
    // answers and not open claims.
    EXPECT_EQ(by_time.size(), 0u);

    Answers by_count({.keep = 900s, .most = 2});
    // Answers are given at 1s, 2s and 3s with room for two, so the third pushes out "1". The
    // claims at 4s are far inside the 900s, which leaves the count as the only reason for an
    // answer to go.
    for (std::uint8_t n = 1; n <= 3; ++n) {
        by_count.claim(id_of(n), t0);
        by_count.answer(id_of(n), std::to_string(n), t0 + std::chrono::seconds(n));
    }
    EXPECT_EQ(by_count.size(), 2u);
    EXPECT_EQ(by_count.claim(id_of(1), t0 + 4s).kind, Kind::New);
    EXPECT_EQ(by_count.claim(id_of(2), t0 + 4s).response, "2");
    EXPECT_EQ(by_count.claim(id_of(3), t0 + 4s).response, "3");
}

// Beyond the bound: the oldest progress event, and only without one, the
// oldest event; what stays keeps its order.
TEST(EventHold, BeyondTheBoundProgressGoesFirstThenTheOldest) {
    const auto ready = [](const char* id) {
        return JobEvent::ready(id, 1);
    };
    const auto progress = [](const char* id) {
        return JobEvent::progress(id, 1, {}, 1, 2);
    };
    struct Case {
        const char* what;
        std::vector<JobEvent> pushed;
        std::vector<JobEvent> dropped;
        std::vector<JobEvent> held;
    };
    // Each case is run against a hold of three. In the last one, "d" finds a, b, c held and pushes
    // out "a", then "e" pushes out "b", leaving c, d, e.
    const std::vector<Case> cases{
        {"within the bound",
         {ready("a"), progress("b"), ready("c")},
         {},
         {ready("a"), progress("b"), ready("c")}},
        {"a progress event goes before any other",
         {ready("a"), progress("b"), ready("c"), ready("d")},
         {progress("b")},
         {ready("a"), ready("c"), ready("d")}},
        {"the oldest progress event of several",
         {progress("a"), progress("b"), ready("c"), progress("d")},
         {progress("a")},
         {progress("b"), ready("c"), progress("d")}},
        {"the new one when it is the only progress",
         {ready("a"), ready("b"), ready("c"), progress("d")},
         {progress("d")},
         {ready("a"), ready("b"), ready("c")}},
        {"then the oldest",
         {ready("a"), ready("b"), ready("c"), ready("d"), ready("e")},
         {ready("a"), ready("b")},
         {ready("c"), ready("d"), ready("e")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventHold hold(3);
        std::vector<JobEvent> dropped;
        for (const auto& event : c.pushed) {
            // A push gives back at most one event, the one that had to go, which may be the very
            // event just pushed, as with progress "d" behind three ready events.
            if (auto out = hold.push(event)) dropped.push_back(*out);
        }
        EXPECT_EQ(dropped, c.dropped);
        std::vector<JobEvent> held;
        while (!hold.empty()) {
            held.push_back(hold.front());
            hold.pop();
        }
        EXPECT_EQ(held, c.held);
    }
}

}  // namespace
}  // namespace quarn
