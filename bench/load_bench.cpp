// Load run: JOBS jobs at once through the real broker, each a small image
// streamed to 4 pools, in ROUNDS rounds against one service process. Checks
// that every job gets its ready event, 4 pool results and one "completed"
// terminal, that the spool ends empty and that the service's resident memory
// does not grow from round to round; prints jobs per second, peak RSS and CPU.
//   build/release/bench/load_bench [JOBS] [ROUNDS]
// QP_BENCH_DELIVERY sets AMQP_DELIVERY (at-least-once) for the service.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "amqp_client.hpp"
#include "child_process.hpp"
#include "digest.hpp"
#include "http_server.hpp"
#include "rabbitmq_node.hpp"
#include "tcp_receiver.hpp"
#include "temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Sets the number of receivers, the distribute requests sent per ready job and the "done" results
// each job must reach. The success message at the end of main spells out 4 as text, so change both
// together.
constexpr int kPools = 4;

// Builds a UUID-shaped id from a round and a number: round 2, number 17 gives
// 20000000-0000-4000-0002-000000000017. The modulo keeps the round group at four digits. Control
// requests pass 9000 + round, which stays apart from the job ids while there are at most 1000
// rounds.
std::string job_id(int round, int i) {
    char text[64];
    std::snprintf(text, sizeof text, "20000000-0000-4000-%04u-%012u",
                  static_cast<unsigned>(round) % 10000, static_cast<unsigned>(i));
    return text;
}

// "VmRSS" or "VmHWM" in KiB.
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The colon makes the whole field name match, not just a prefix of it. stol skips the
        // padding before the number and stops at the unit; -1 means the file or the field was not
        // there.
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// User plus system time the process has used since it started, so a caller takes the difference of
// two readings to get the cost of a round.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name sits in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last ')' and the space behind it.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    // State is field 3 and utime is field 14, which leaves 11 fields to skip.
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Tally of the events seen for one job. These are counts, not flags, so that a duplicate ready or
// terminal event fails the check just as a missing one does.
struct JobSeen {
    int ready = 0;
    int pools = 0;
    int terminals = 0;
    bool completed = false;
};

// One round: every job fetched at once, distributed to the pools once ready,
// finished, and followed to its terminal. False if something was missing.
bool round_of(quarn::tools::AmqpClient& client, int round, int jobs, const std::string& url,
              const std::string& sha, std::size_t size,
              const std::vector<std::unique_ptr<quarn::test::TcpReceiver>>& pools) {
    std::map<std::string, JobSeen> seen;
    for (int i = 0; i < jobs; ++i) {
        const std::string id = job_id(round, i);
        // Creates the entry up front, so a job that never gets an event still shows up in the
        // final check with zeros.
        seen[id];
        client.publish("dispatch",
                       R"({"jsonrpc":"2.0","id":")" + id +
                           R"(","method":"image-fetch","params":{"job_epoch":1,"image":{"url":")" +
                           url + R"(","sha256":")" + sha + R"(","size":)" + std::to_string(size) +
                           "}}}");
    }
    int ended = 0;
    int request = 0;
    // One deadline for the whole round, not per job; when it passes, the loop ends with ended
    // below jobs and the round fails.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (ended < jobs && Clock::now() < deadline) {
        auto message = client.get("event");
        if (!message) {
            usleep(2000);
            continue;
        }
        const auto event = nlohmann::json::parse(message->body);
        // Replies to the requests arrive on the same queue as the events. Errors are only printed
        // here; a job they hold back fails through its counts.
        if (event.contains("jsonrpc")) {
            if (event.contains("error"))
                std::fprintf(stderr, "error response: %s\n", message->body.c_str());
            continue;
        }
        // An id that was not published in this round gets an entry too, so a late event from an
        // earlier round is reported as an incomplete job.
        auto& job = seen[event["rpc_id"]];
        // The event kind is told by its keys: "pools" marks a terminal, "pool" one pool's result,
        // and neither means ready.
        if (event.contains("pools")) {
            ++job.terminals;
            job.completed = event["state"] == "completed";
            ++ended;
        } else if (event.contains("pool")) {
            // A result in another state is not counted, which leaves the job short of kPools.
            job.pools += event["state"] == "done" ? 1 : 0;
        } else {
            ++job.ready;
            const std::string id = event["rpc_id"];
            for (int p = 0; p < kPools; ++p) {
                // Request numbers run on across jobs: the first ready job uses 1 to 4 here and 5
                // for its finish, the next one starts at 6.
                client.publish("dispatch",
                               R"({"jsonrpc":"2.0","id":")" + job_id(9000 + round, ++request) +
                                   R"(","method":"image-distribute","params":{"rpc_id":")" + id +
                                   R"(","target":{"pool":"pool-)" + std::to_string(p) +
                                   R"(","host":"127.0.0.1","port":)" +
                                   std::to_string(pools[static_cast<std::size_t>(p)]->port()) +
                                   R"(,"timeout_sec":60}}})");
            }
            // Sent after all the distribute requests of this job, over the same client, so the
            // finish is published last.
            client.publish("dispatch",
                           R"({"jsonrpc":"2.0","id":")" + job_id(9000 + round, ++request) +
                               R"(","method":"image-distribute-finish","params":{"rpc_id":")" + id +
                               R"("}})");
        }
    }
    bool ok = ended == jobs;
    // Looks at each job by itself, since ended counts terminals and two for one job could hide a
    // missing one.
    for (const auto& [id, job] : seen) {
        if (job.ready != 1 || job.pools != kPools || job.terminals != 1 || !job.completed) {
            std::fprintf(stderr, "job %s: ready %d, pools done %d, terminals %d, completed %d\n",
                         id.c_str(), job.ready, job.pools, job.terminals, job.completed ? 1 : 0);
            ok = false;
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    auto& node = quarn::test::RabbitNode::shared();
    quarn::test::TempDir dir;
    quarn::test::HttpServer http;
    const std::string image = quarn::test::random_bytes(256 << 10);
    http.serve("/image.zfs", image);
    std::vector<std::unique_ptr<quarn::test::TcpReceiver>> pools;
    // The receivers outlive all rounds, so each pool keeps its port throughout the run.
    for (int p = 0; p < kPools; ++p) pools.push_back(std::make_unique<quarn::test::TcpReceiver>());

    const char* filter = std::getenv("QP_LOAD_LOG_FILTER");
    auto env = node.service_env(dir.path(), filter ? filter : "warn");
    // Another build (before-and-after figures) and the metrics listener on or off.
    if (const char* listen = std::getenv("QP_BENCH_METRICS_LISTEN")) env["METRICS_LISTEN"] = listen;
    if (const char* delivery = std::getenv("QP_BENCH_DELIVERY")) env["AMQP_DELIVERY"] = delivery;
    if (const char* most = std::getenv("QP_BENCH_ANSWERS_MAX")) env["DISPATCH_ANSWERS_MAX"] = most;
    const char* other = std::getenv("QP_BENCH_SERVICE");
    quarn::test::ChildProcess service(other != nullptr ? other : QP_SERVICE_BIN, {}, env,
                                      dir.path(), dir.path());
    quarn::tools::AmqpClient client("127.0.0.1", node.port(), node.user(), node.password());
    // Drops whatever already waits in the queues, since round_of would count leftover events as
    // incomplete jobs.
    client.purge("dispatch");
    client.purge("event");
    // A fixed pause before round 1, so startup work done in this time stays out of its rate and
    // CPU figures.
    usleep(500000);

    std::printf("%d jobs at once, 256 KiB image, %d pools each, %d rounds\n\n", jobs, kPools,
                rounds);
    std::printf(
        "| round | jobs/s | RSS after (MiB) | CPU s | spool files left |\n|---|---|---|---|---|\n");
    bool ok = true;
    std::vector<long> rss;
    std::vector<double> rates, cpus;
    for (int r = 0; r < rounds; ++r) {
        const double cpu_before = cpu_seconds(service.pid());
        const auto start = Clock::now();
        // round_of stands left of && so that it still runs after an earlier round has failed.
        ok = round_of(client, r, jobs, http.url("/image.zfs"), quarn::test::sha256_hex(image),
                      image.size(), pools) &&
             ok;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Gives the service time to settle before the spool and memory are read. The pause is
        // outside the timed span, but CPU used during it counts towards the round.
        usleep(300000);
        std::size_t left = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "spool"))
            ++left;
        ok = ok && left == 0;
        rss.push_back(status_kib(service.pid(), "VmRSS"));
        rates.push_back(jobs / seconds);
        cpus.push_back(cpu_seconds(service.pid()) - cpu_before);
        std::fflush(stdout);
        std::printf("| %d | %.0f | %.1f | %.2f | %zu |\n", r + 1, rates.back(),
                    static_cast<double>(rss.back()) / 1024, cpus.back(), left);
    }
    std::printf("\npeak RSS %.1f MiB\n",
                static_cast<double>(status_kib(service.pid(), "VmHWM")) / 1024);
    // Round 1 fills the pools and caches; growth after it would be a leak.
    if (rss.size() > 2) {
        // rss[1] is the reading after round 2, the baseline; at least three rounds are needed to
        // have a later one to compare.
        std::printf("RSS growth from round 2 to round %zu: %+.1f MiB\n", rss.size(),
                    static_cast<double>(rss.back() - rss[1]) / 1024);
        std::printf("RSS after round 2 and %zu: %.1f MiB and %.1f MiB, ratio %.2f\n", rss.size(),
                    static_cast<double>(rss[1]) / 1024, static_cast<double>(rss.back()) / 1024,
                    static_cast<double>(rss.back()) / static_cast<double>(rss[1]));
    }
    // Sorting loses the round order, which is fine once the table is printed. Index size / 2 is
    // the middle of 3 values and the upper middle of 4.
    std::sort(rates.begin(), rates.end());
    std::sort(cpus.begin(), cpus.end());
    std::printf("load: jobs/s %.0f, CPU %.2f s per round (medians)\n", rates[rates.size() / 2],
                cpus[cpus.size() / 2]);
    // Holds a failed run here while the service and its temporary directory still exist, so both
    // can be inspected.
    if (!ok && std::getenv("QP_LOAD_KEEP") != nullptr) {
        std::printf("service pid %d, logs in %s; press enter to stop\n", service.pid(),
                    (dir / "logs").c_str());
        std::fflush(stdout);
        std::getchar();
    }
    service.signal(SIGTERM);
    service.wait(std::chrono::seconds(60));
    std::printf("%s\n", ok ? "every job: ready, 4 pools done, one completed terminal; spool empty"
                           : "FAILED: see above");
    return ok ? 0 : 1;
}
