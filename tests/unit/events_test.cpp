// Job event JSON. The publish queue is the channel of sync_test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "job/events.hpp"

namespace quarn {
namespace {

// Builds job events through the static makers of JobEvent and compares to_json() with exact text,
// which pins the order of the keys, the names of the states and which optional keys appear. Later
// tests feed names that need escaping, check the order of the pools and ask needs_confirm() about
// the kinds of event. The tests share only this constant, the largest 64-bit value, which a double
// could not carry exactly.
constexpr std::uint64_t kMaxEpoch = 18446744073709551615ull;

TEST(JobEventJson, EachKindExactly) {
    struct Case {
        JobEvent event;
        std::string json;
    };
    // An absent optional is left out, never written as null: "error" and "reason" appear only with
    // a value, and "confirmed" only when the last argument is true. A terminal event writes
    // "pools" even when the map is empty, as {}. Pools given as p2, p1 come out as p1, p2.
    const Case cases[] = {
        {JobEvent::ready("j1", 7), R"({"rpc_id":"j1","job_epoch":7,"state":"ready"})"},
        {JobEvent::pool_result("j1", 7, "p1", PoolState::Done, std::nullopt),
         R"({"rpc_id":"j1","job_epoch":7,"pool":"p1","state":"done"})"},
        {JobEvent::pool_result("j1", 7, "p1", PoolState::Done, std::nullopt, true),
         R"({"rpc_id":"j1","job_epoch":7,"pool":"p1","state":"done","confirmed":true})"},
        {JobEvent::pool_result("j1", 7, "p1", PoolState::Failed, "connection refused"),
         R"({"rpc_id":"j1","job_epoch":7,"pool":"p1","state":"failed","error":"connection refused"})"},
        {JobEvent::terminal("j1", kMaxEpoch, JobState::Completed, std::nullopt, std::nullopt,
                            Pools{{"p2", PoolState::Failed}, {"p1", PoolState::Done}}),
         R"({"rpc_id":"j1","job_epoch":18446744073709551615,"state":"completed","pools":{"p1":"done","p2":"failed"}})"},
        {JobEvent::terminal("j1", 0, JobState::Failed, FailureKind::Sha256Mismatch, "bad digest",
                            Pools{}),
         R"({"rpc_id":"j1","job_epoch":0,"state":"failed","reason":"sha256_mismatch","error":"bad digest","pools":{}})"},
        {JobEvent::terminal("j1", 3, JobState::Aborted, FailureKind::Shutdown, std::nullopt, {}),
         R"({"rpc_id":"j1","job_epoch":3,"state":"aborted","reason":"shutdown","pools":{}})"},
        {JobEvent::progress("j1", 7, std::nullopt, 4096, 1048576),
         R"({"rpc_id":"j1","job_epoch":7,"state":"progress","bytes_done":4096,"bytes_total":1048576})"},
        {JobEvent::progress("j1", 7, "p1", 1, kMaxEpoch),
         R"({"rpc_id":"j1","job_epoch":7,"pool":"p1","state":"progress","bytes_done":1,"bytes_total":18446744073709551615})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.event.to_json(), c.json);
}

TEST(JobEventJson, EscapesAndStaysValid) {
    // The names hold a quote, a backslash and the byte 0xff, which cannot occur in UTF-8.
    const auto event = JobEvent::terminal(
        "j\"1", 1, JobState::Completed, std::nullopt, std::nullopt,
        Pools{{"a\\b", PoolState::Done}, {"q\"", PoolState::Done}, {"bad\xff", PoolState::Failed}});
    const std::string text = event.to_json();
    EXPECT_NE(text.find(R"("rpc_id":"j\"1")"), std::string::npos);
    EXPECT_NE(text.find(R"("a\\b":"done")"), std::string::npos);
    // parse() throws on malformed JSON and on invalid UTF-8, so getting past it shows that 0xff
    // was not copied out raw. What replaces it is left open; the count of 3 shows that its pool
    // was kept.
    const auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["pools"]["q\""], "done");
    EXPECT_EQ(parsed["pools"].size(), 3u);
    const auto pool = JobEvent::pool_result("j", 1, "ctl\n\x01", PoolState::Failed, "e\t");
    EXPECT_EQ(
        pool.to_json(),
        R"({"rpc_id":"j","job_epoch":1,"pool":"ctl\n\u0001","state":"failed","error":"e\t"})");
}

TEST(JobEventJson, PoolsInByteOrder) {
    // The first bytes are 0x42 for B, 0x61 for a, 0x62 for b and 0xc3 for the last name. Ordering
    // by signed char would put 0xc3 first, and ignoring case would put B after a.
    const auto event = JobEvent::terminal("j", 1, JobState::Completed, std::nullopt, std::nullopt,
                                          Pools{{"b", PoolState::Done},
                                                {"\xc3\xa9", PoolState::Done},
                                                {"B", PoolState::Done},
                                                {"a", PoolState::Done}});
    EXPECT_EQ(event.to_json(),
              "{\"rpc_id\":\"j\",\"job_epoch\":1,\"state\":\"completed\",\"pools\":"
              "{\"B\":\"done\",\"a\":\"done\",\"b\":\"done\",\"\xc3\xa9\":\"done\"}}");
}

TEST(JobEvent, ConfirmOnlyForReadyAndTerminalEvents) {
    EXPECT_TRUE(JobEvent::ready("j", 1).needs_confirm());
    EXPECT_TRUE(JobEvent::terminal("j", 1, JobState::Completed, {}, {}, {}).needs_confirm());
    // A pool result is not confirmed even though its state is done; progress is not either, with
    // or without a pool name.
    EXPECT_FALSE(JobEvent::pool_result("j", 1, "p", PoolState::Done, {}).needs_confirm());
    EXPECT_FALSE(JobEvent::progress("j", 1, std::nullopt, 1, 2).needs_confirm());
    EXPECT_FALSE(JobEvent::progress("j", 1, "p", 1, 2).needs_confirm());
}

}  // namespace
}  // namespace quarn
