// The status view's table, from GET /jobs's data as the service writes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "status_view.hpp"

namespace quarn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kNow = 1'800'000'000;

nlohmann::json row(const std::string& id, const std::string& state, std::uint64_t done,
                   std::uint64_t total, std::int64_t age, nlohmann::json pools = {}) {
    return {{"download", {{"bytes_done", done}, {"bytes_total", total}}},
            {"job_epoch", 7},
            {"pools", pools.is_null() ? nlohmann::json::object() : pools},
            {"rpc_id", id},
            {"started_at", kNow - age},
            {"state", state}};
}

// Names and states come from the dispatcher: an escape sequence, a bell or
// a new line in them reaches the terminal only as text.
TEST(StatusView, ControlCharactersInAnyFieldAreShownEscaped) {
    const nlohmann::json data{{"jobs",
                               {row("job\a-a", "fetching\x1b[2J", 1, 2, 1,
                                    {{"p1\x1b[31m\njob-forged  7  completed", "done\r"}})}}};
    const std::string table = tools::render_jobs(data, kNow, nullptr, Clock::now());
    EXPECT_EQ(std::ranges::count(table, '\n'), 2) << table;  // the header and one row
    for (const char c : table) {
        EXPECT_FALSE(c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F))
            << "a raw control character in " << table;
    }
    EXPECT_THAT(table, HasSubstr("job\\u{7}-a"));
    EXPECT_THAT(table, HasSubstr("fetching\\u{1b}[2J"));
    EXPECT_THAT(table, HasSubstr("p1\\u{1b}[31m\\njob-forged  7  completed:done\\r"));
}

TEST(StatusView, OneLinePerJobWithProgressPoolsAndAge) {
    const nlohmann::json data{
        {"jobs",
         {row("job-a", "fetching", 50'000'000, 200'000'000, 10),
          row("job-b", "distributing", 300, 300, 3725, {{"p1", "done"}, {"p2", "streaming"}})}}};
    const std::string table = tools::render_jobs(data, kNow, nullptr, Clock::now());
    std::istringstream lines(table);
    std::string header, a, b, extra;
    std::getline(lines, header);
    std::getline(lines, a);
    std::getline(lines, b);
    EXPECT_FALSE(std::getline(lines, extra)) << table;
    EXPECT_THAT(header, ::testing::StartsWith("JOB"));
    // A quarter of the image in 10 s: 5 MB/s on average.
    EXPECT_THAT(a, HasSubstr("job-a  7      fetching"));
    EXPECT_THAT(a, HasSubstr("[#####---------------]  25%  5.0 MB/s  0m30s left"));
    EXPECT_THAT(a, HasSubstr("0m10s"));
    EXPECT_THAT(b, HasSubstr("[####################] 100%"));
    EXPECT_THAT(b, Not(HasSubstr("MB/s")));  // no download runs
    EXPECT_THAT(b, HasSubstr("p1:done p2:streaming"));
    // With progress on, each pool's bytes beside its state.
    auto counted = data;
    counted["jobs"][1]["pool_bytes"] = {{"p1", 300}, {"p2", 2'500'000}};
    EXPECT_THAT(tools::render_jobs(counted, kNow, nullptr, Clock::now()),
                HasSubstr("p1:done(300 B, 100%) p2:streaming(2.5 MB, 100%)"));
    EXPECT_THAT(b, HasSubstr("1h02m"));
}

TEST(StatusView, ARedrawShowsTheRateSinceTheLastOne) {
    const auto then = Clock::now();
    const nlohmann::json before{{"jobs", {row("job-a", "fetching", 10'000'000, 100'000'000, 100)}}};
    const nlohmann::json after{{"jobs", {row("job-a", "fetching", 30'000'000, 100'000'000, 102)}}};
    const auto last = tools::remember(before, then);
    const std::string table =
        tools::render_jobs(after, kNow, &last, then + std::chrono::seconds(2));
    EXPECT_THAT(table, HasSubstr("10.0 MB/s")) << table;  // 20 MB in 2 s, not the average
}

// A pool's rate is what it streamed since the last draw, and gives the
// time it has left; the download's rate gives its own. A first draw knows
// no pool's rate.
TEST(StatusView, PoolsShowHowFarTheyAreTheirRateAndTheTimeLeft) {
    const struct {
        const char* name;
        std::uint64_t before;  // the pool's bytes at the last draw
        std::uint64_t now;
        const char* state;
        const char* shown;
    } cases[] = {
        {"first draw", 0, 50'000'000, "streaming", "p:streaming(50.0 MB, 25%)"},
        {"moving", 10'000'000, 50'000'000, "streaming",
         "p:streaming(50.0 MB, 25%, 20.0 MB/s, 0m08s left)"},
        {"stalled", 50'000'000, 50'000'000, "streaming", "p:streaming(50.0 MB, 25%)"},
        {"done", 190'000'000, 200'000'000, "done", "p:done(200.0 MB, 100%)"},
        {"at the end", 190'000'000, 200'000'000, "streaming",
         "p:streaming(200.0 MB, 100%, 5.0 MB/s)"},
    };
    const auto then = Clock::now();
    for (const auto& c : cases) {
        auto job = row("job-a", "distributing", 200'000'000, 200'000'000, 60, {{"p", c.state}});
        job["pool_bytes"] = {{"p", c.before}};
        const nlohmann::json before{{"jobs", {job}}};
        job["pool_bytes"] = {{"p", c.now}};
        const nlohmann::json after{{"jobs", {job}}};
        const auto last = tools::remember(before, then);
        const bool first = std::string_view(c.name) == "first draw";
        const std::string table = tools::render_jobs(after, kNow, first ? nullptr : &last,
                                                     then + std::chrono::seconds(2));
        EXPECT_THAT(table, HasSubstr(std::string(c.shown) + "  1m00s")) << c.name << "\n" << table;
    }
}

TEST(StatusView, NoJobsAndOddRows) {
    EXPECT_EQ(tools::render_jobs({{"jobs", nlohmann::json::array()}}, kNow, nullptr, Clock::now()),
              "no jobs\n");
    EXPECT_EQ(tools::render_jobs(nlohmann::json("junk"), kNow, nullptr, Clock::now()), "no jobs\n");
    // A body longer than announced fills the bar and no more; no size at all
    // counts as done.
    const nlohmann::json data{
        {"jobs", {row("long", "fetching", 150, 100, 1), row("empty", "ready", 0, 0, 1)}}};
    const std::string table = tools::render_jobs(data, kNow, nullptr, Clock::now());
    EXPECT_THAT(table, Not(HasSubstr("150%")));
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 3) << table;
}

}  // namespace
}  // namespace quarn
