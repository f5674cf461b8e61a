// Confirmed delivery end to end: the service streams one image to pools
// served by qp-receive (into a directory, and into commands that take it
// or refuse it) and to a plain pool that confirms nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "digest.hpp"
#include "http_server.hpp"
#include "ports.hpp"
#include "qp_receive.hpp"
#include "requests.hpp"
#include "scrape.hpp"
#include "service_fixture.hpp"
#include "tcp_receiver.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

// The fetch, the targets and the finish request share this id, which ties them to one job.
constexpr const char* kConfirmedJob = "c0f1c0f1-8a6d-4d2e-9b1c-2e7f0a9d4c61";

std::string confirmed_target(const std::string& pool, unsigned short port) {
    std::string params = test::target(kConfirmedJob, pool, "127.0.0.1", port, 30);
    // Inserts before the last two characters, which close the parameters, so the flag becomes the
    // last key of the object. This relies on target() ending in exactly two closing characters.
    params.insert(params.size() - 2, R"(,"confirm":true)");
    return params;
}

// Lets one service stream to several real receivers at once, each in its own process.
class Confirmed : public test::ServiceFixture {
  protected:
    std::unique_ptr<test::QpReceive> receiver(std::vector<std::string> args,
                                              const std::string& name) {
        // A home per name keeps receivers that run side by side apart.
        const auto home = dir_ / name;
        std::filesystem::create_directories(home);
        auto r = std::make_unique<test::QpReceive>(test::built("QP_RECEIVE_BIN", QP_RECEIVE_BIN),
                                                   std::move(args), home);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(r->started()) << r->process().stderr_text();
        return r;
    }

    std::filesystem::path script(const std::string& name, const std::string& text) {
        return test::shell_script(dir_.path(), name, text);
    }

    test::HttpServer http_;
};

TEST_F(Confirmed, PoolsThatConfirmAreDoneConfirmedAndARefusalFailsItsPool) {
    // Chosen before the start because the service takes its metrics address from the environment.
    const unsigned short metrics = test::free_port();
    start_service({{"METRICS_LISTEN", "127.0.0.1:" + std::to_string(metrics)}});
    const std::string image = test::random_bytes(3 << 20);
    const std::string sha = test::sha256_hex(image);
    http_.serve("/images/disk.zfs", image);

    const auto images = dir_ / "images";
    std::filesystem::create_directories(images);
    auto into_dir = receiver({"--dir", images.string()}, "dir");
    const auto counted = dir_ / "counted";
    auto into_command = receiver(
        {"--exec", script("count", "wc -c > '" + counted.string() + "'").string()}, "counting");
    // Takes the whole image and refuses it afterwards, so the failure can come only from the
    // confirmation and not from a broken stream.
    const auto full =
        script("full", "cat >/dev/null; echo 'cannot receive: out of space' >&2; exit 1");
    auto refusing = receiver({"--exec", full.string()}, "refusing");
    test::TcpReceiver plain;

    ASSERT_THAT(call("image-fetch", kConfirmedJob,
                     test::fetch_params(http_.url("/images/disk.zfs"), sha, image.size(), 7)),
                ::testing::HasSubstr(R"("accepted":true)"));
    ASSERT_EQ(events(1).size(), 1u);  // ready
    // Gives each request its own id: 1 to 4 for the pools, 5 for the finish.
    int n = 0;
    for (const auto& [pool, params] :
         {std::pair{"pool-dir", confirmed_target("pool-dir", into_dir->port())},
          std::pair{"pool-cmd", confirmed_target("pool-cmd", into_command->port())},
          std::pair{"pool-full", confirmed_target("pool-full", refusing->port())},
          std::pair{"pool-plain",
                    test::target(kConfirmedJob, "pool-plain", "127.0.0.1", plain.port(), 30)}}) {
        EXPECT_THAT(call("image-distribute", test::numbered_id("c0f1c0f1", ++n), params),
                    ::testing::HasSubstr(R"("accepted":true)"))
            << pool;
    }
    // Sent after all four pools are named, since it lets the job complete. Its effect is checked
    // through the final event.
    call("image-distribute-finish", test::numbered_id("c0f1c0f1", ++n),
         test::rpc_id_param(kConfirmedJob));

    // Four pool results and the job's own terminal event.
    const auto got = events(5);
    std::vector<std::string> bodies;
    for (const auto& e : got) bodies.push_back(e.body);
    ASSERT_EQ(bodies.size(), 5u);
    const std::string prefix =
        std::string(R"({"rpc_id":")") + kConfirmedJob + R"(","job_epoch":7,)";
    // The pools finish independently, so their four events may come in any order, but all of them
    // must come before the job's.
    EXPECT_THAT(
        std::vector<std::string>(bodies.begin(), bodies.begin() + 4),
        UnorderedElementsAre(
            prefix + R"("pool":"pool-dir","state":"done","confirmed":true})",
            prefix + R"("pool":"pool-cmd","state":"done","confirmed":true})",
            prefix +
                R"("pool":"pool-full","state":"failed","error":"pool pool-full refused the )"
                R"(image: )" +
                full.string() +
                R"( exited with status 1: cannot receive: out )"
                R"(of space"})",
            // Byte for byte what a pool that asks for nothing always got.
            prefix + R"("pool":"pool-plain","state":"done"})"));
    // One failed pool does not fail the job: it completes and lists each pool's result, sorted by
    // name.
    EXPECT_EQ(bodies[4], prefix +
                             R"("state":"completed","pools":{"pool-cmd":"done",)"
                             R"("pool-dir":"done","pool-full":"failed","pool-plain":"done"}})");

    // Scraped after the terminal event, when all four results are in; the checks below read this
    // one page.
    const std::string page = test::body_of(test::get(metrics, "/metrics"));
    const auto confirmations = [&](const char* outcome) {
        return test::sample(
            page, std::string("quarn_pool_confirmations_total{outcome=\"") + outcome + "\"}");
    };
    EXPECT_EQ(confirmations("confirmed"), 2);
    EXPECT_EQ(confirmations("refused"), 1);
    EXPECT_EQ(confirmations("mismatched"), 0);
    // The plain pool asked for no confirmation, so it is not counted as lacking one.
    EXPECT_EQ(confirmations("unconfirmed"), 0);
    // Three pools are done: the two that confirmed and the plain one. The refusing pool is left
    // out.
    EXPECT_EQ(test::sample(page, "quarn_pool_results_total{state=\"done\"}"), 3);

    // The receiver names the file by digest, so the path is known in advance; hashing it proves
    // the content.
    EXPECT_EQ(test::sha256_hex(test::read_file(images / sha)), sha);
    EXPECT_EQ(std::stoull(test::read_file(counted)), image.size());
    EXPECT_EQ(plain.wait_for(1).at(0), image);
    const std::string size = std::to_string(image.size());
    // The log says "confirmed" for a pool that answered and "done" for one that was not asked to.
    EXPECT_TRUE(logged("pool pool-dir: stream to 127.0.0.1:" + std::to_string(into_dir->port()) +
                       " confirmed, " + size + " bytes total"));
    EXPECT_TRUE(logged("pool pool-plain: stream to 127.0.0.1:" + std::to_string(plain.port()) +
                       " done, " + size + " bytes total"));
}

// A receiver killed halfway through the image: the pool fails, and what it
// had written is no image (a part file, which its next start clears).
TEST_F(Confirmed, AReceiverThatDiesHalfwayFailsItsPoolAndKeepsNoImage) {
    start_service();
    const std::string image = test::random_bytes(4 << 20);
    http_.serve("/images/slow.zfs", image);
    const auto images = dir_ / "images";
    std::filesystem::create_directories(images);
    auto dying = receiver({"--dir", images.string()}, "dying");
    ASSERT_THAT(call("image-fetch", kConfirmedJob,
                     test::fetch_params(http_.url("/images/slow.zfs"), test::sha256_hex(image),
                                        image.size(), 7)),
                ::testing::HasSubstr(R"("accepted":true)"));
    ASSERT_EQ(events(1).size(), 1u);  // ready
    // A second's worth a second: the stream is still running when the receiver goes.
    std::string params = confirmed_target("pool-dying", dying->port());
    // A second insert at the same place, so the text now ends with the confirm flag, the rate
    // limit and the two closing characters. At 1048576 bytes a second, 4 MiB take about four
    // seconds.
    params.insert(params.size() - 2, R"(,"rate_limit":1048576)");
    call("image-distribute", test::numbered_id("c0f1dead", 1), params);
    const auto parts = [&] {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(images)) {
            // Counts part files that already hold data; a file just created and still empty does
            // not show that the stream is running.
            n += e.path().extension() == ".part" && std::filesystem::file_size(e.path()) > 0;
        }
        return n;
    };
    ASSERT_TRUE(test::eventually([&] { return parts() == 1; }, 10s));
    // SIGKILL leaves the receiver no chance to answer or to remove its part file.
    dying->process().signal(SIGKILL);
    ASSERT_TRUE(dying->process().wait(10s));

    // No finish was sent, so the one event awaited here is the pool's result.
    const auto result = events(1);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_THAT(result[0].body, ::testing::HasSubstr(R"("pool":"pool-dying","state":"failed")"));
    // A failed pool must not carry the confirmed key at all.
    EXPECT_THAT(result[0].body, ::testing::Not(::testing::HasSubstr("confirmed")));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(images)) {
        names.push_back(e.path().filename().string());
    }
    // The part file is the sole entry, so no image was left under a final name.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(names[0], ::testing::EndsWith(".part"));
    // A new receiver on the same directory; by the time it is up, the leftover must be gone.
    auto again = receiver({"--dir", images.string()}, "again");
    EXPECT_TRUE(std::filesystem::is_empty(images));
}

}  // namespace
}  // namespace quarn
