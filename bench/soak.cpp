// Soak: mixed jobs against a three-node cluster with quorum queues while
// faults come on a schedule, then the books are checked.
//   soak MINUTES
// The service (this build's, or QP_BENCH_SERVICE) runs with every node in
// AMQP_HOST (each behind a relay that can cut its connections),
// AMQP_DELIVERY=at-least-once, SPOOL_SHARE=1, FETCH_RETRIES=3 and progress
// events. Jobs: images from a set of sixteen (so some overlap and share a
// download), a quarter served by a server that resets each body partway
// (resumed by the retries), streamed to two pools, a third of the streams
// paced, one job in eight aborted. Faults, one at a time, every few
// seconds: a node killed and restarted, every service connection cut, a
// pool receiver dying mid-stream, a node frozen with SIGSTOP for 5 s.
// The test's own client stays on the first node, which no fault touches,
// and sends a request again when no answer came within 15 s (as a
// dispatcher would). At the end: every job exactly one terminal event,
// every pool a job reports done got the whole image, the spool empty, and
// the service's resident memory and descriptors flat (the last fifth of
// the samples against the second, after a warm-up burst of 96 jobs).
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "amqp_client.hpp"
#include "child_process.hpp"
#include "cluster.hpp"
#include "digest.hpp"
#include "http_server.hpp"
#include "tcp_relay.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace test = quarn::test;
namespace tools = quarn::tools;

constexpr int kImages = 16;
constexpr auto kResend = 15s;

std::string hex_of(const unsigned char* bytes, unsigned n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

// A pool: reads each connection to its end, keeping the digest and size
// of what came; told to, it resets the next connection partway instead.
class SoakPool {
  public:
    SoakPool() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(listener_, 128) != 0) {
            throw std::runtime_error("pool: cannot listen");
        }
        socklen_t length = sizeof at;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~SoakPool() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto& t : readers_) t.join();
    }
    unsigned short port() const { return port_; }
    void die_next() { die_next_ = true; }
    // "sha256-size" of every connection read to its end, with how many.
    std::map<std::string, int> whole() const {
        const std::lock_guard lock(mutex_);
        return whole_;
    }
    // Connections reset on purpose.
    int died() const { return died_.load(); }

  private:
    void accept_loop() {
        while (!stopping_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            const bool die = die_next_.exchange(false);
            const std::lock_guard lock(mutex_);
            readers_.emplace_back([this, fd, die] { read_all(fd, die); });
        }
    }
    void read_all(int fd, bool die) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        std::vector<char> buffer(256 << 10);
        std::uint64_t size = 0;
        const std::uint64_t die_at = 256 << 10;
        bool ended = false;
        while (true) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n == 0) {
                ended = true;
                break;
            }
            if (n < 0) break;
            EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
            size += static_cast<std::uint64_t>(n);
            if (die && size >= die_at) {
                ++died_;
                linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                break;
            }
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(ctx, digest, &length);
        EVP_MD_CTX_free(ctx);
        ::close(fd);
        if (!ended) return;
        const std::lock_guard lock(mutex_);
        ++whole_[hex_of(digest, length) + "-" + std::to_string(size)];
    }

    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> die_next_{false};
    std::atomic<int> died_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> readers_;
    std::map<std::string, int> whole_;
};

struct Image {
    std::string path;
    std::string sha;
    std::size_t size = 0;
};

enum class Step { Fetching, Streaming, Aborting, Ended };

struct Job {
    std::string id;
    const Image* image = nullptr;
    Step step = Step::Fetching;
    bool abort = false;
    bool paced = false;
    std::set<std::string> terminals;  // distinct terminal events
    std::map<std::string, std::string> pools;
};

struct Pending {
    std::string body;
    Clock::time_point sent;
};

std::string rpc(const std::string& id, const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"(","params":)" +
           params + "}";
}

std::string numbered(unsigned series, unsigned n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012u", series, n);
    return text;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

long descriptors(pid_t pid) {
    long n = 0;
    std::error_code ec;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        ++n;
    }
    return n;
}

// The driver: the test's client, the jobs and their requests.
class Driver {
  public:
    Driver(test::RabbitCluster& cluster, std::vector<Image> images, std::array<SoakPool*, 2> pools)
        : cluster_(cluster), images_(std::move(images)), pools_(pools) {
        connect();
    }

    void start_job() {
        Job job;
        job.id = numbered(0x50a40000, ++jobs_made_);
        job.image = &images_[random_() % images_.size()];
        job.abort = random_() % 8 == 0;
        job.paced = random_() % 3 == 0;
        // The fetch's own id is the job's.
        request(job.id, "image-fetch",
                R"({"job_epoch":1,"image":{"url":")" + job.image->path + R"(","sha256":")" +
                    job.image->sha + R"(","size":)" + std::to_string(job.image->size) + "}}");
        jobs_[job.id] = std::move(job);
    }

    // Reads what came, moves jobs on and sends again what was not answered.
    void pump() {
        for (int i = 0; i < 200; ++i) {
            std::optional<tools::Message> message;
            try {
                message = client_->get("event");
            } catch (const std::exception&) {
                connect();
                return;
            }
            if (!message) break;
            on_message(*message);
        }
        const auto now = Clock::now();
        for (auto& [id, pending] : pending_) {
            if (now - pending.sent < kResend) continue;
            pending.sent = now;
            ++resent_;
            send(pending.body);
        }
    }

    bool all_ended() const {
        return std::ranges::all_of(jobs_,
                                   [](const auto& j) { return j.second.step == Step::Ended; });
    }

    const std::map<std::string, Job>& jobs() const { return jobs_; }
    std::size_t unanswered() const { return pending_.size(); }
    int resent() const { return resent_; }
    int error_responses() const { return errors_; }

  private:
    void connect() {
        for (int attempt = 0; attempt < 60; ++attempt) {
            try {
                auto& first = cluster_.node(0);
                client_ = std::make_unique<tools::AmqpClient>("127.0.0.1", first.port(),
                                                              cluster_.user(), cluster_.password());
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(500ms);
            }
        }
        throw std::runtime_error("the soak's client cannot reach the first node");
    }
    void send(const std::string& body) {
        try {
            client_->publish("dispatch", body);
        } catch (const std::exception&) {
            connect();  // sent again when unanswered
        }
    }
    // A request under `id`; a fresh one when empty.
    void request(std::string id, const std::string& method, const std::string& params) {
        if (id.empty()) id = numbered(0x7e000000, ++requests_made_);
        const std::string body = rpc(id, method, params);
        pending_[id] = Pending{body, Clock::now()};
        send(body);
    }
    void on_message(const tools::Message& message) {
        const auto json = nlohmann::json::parse(message.body, nullptr, false);
        if (json.is_discarded()) return;
        if (json.contains("jsonrpc")) {
            if (pending_.erase(message.correlation_id) > 0 && json.contains("error")) {
                ++errors_;
                std::fprintf(stderr, "error response: %s\n", message.body.c_str());
            }
            return;
        }
        const auto it = jobs_.find(json.value("rpc_id", ""));
        if (it == jobs_.end()) return;
        Job& job = it->second;
        if (json.contains("pools")) {
            job.terminals.insert(message.body);
            job.step = Step::Ended;
            for (const auto& [pool, state] : json["pools"].items()) job.pools[pool] = state;
        } else if (!json.contains("pool") && json.value("state", "") == "ready" &&
                   job.step == Step::Fetching) {
            on_ready(job);
        }
    }
    void on_ready(Job& job) {
        if (job.abort && random_() % 2 == 0) {
            job.step = Step::Aborting;
            request({}, "image-distribute-abort", R"({"rpc_id":")" + job.id + "\"}");
            return;
        }
        job.step = Step::Streaming;
        for (std::size_t p = 0; p < pools_.size(); ++p) {
            std::string target = R"({"pool":"pool-)" + std::to_string(p) +
                                 R"(","host":"127.0.0.1","port":)" +
                                 std::to_string(pools_[p]->port()) + R"(,"timeout_sec":120)";
            if (job.paced && p == 0) target += R"(,"rate_limit":8388608)";
            target += "}";
            request({}, "image-distribute",
                    R"({"rpc_id":")" + job.id + R"(","target":)" + target + "}");
        }
        const char* last = job.abort ? "image-distribute-abort" : "image-distribute-finish";
        request({}, last, R"({"rpc_id":")" + job.id + "\"}");
    }

    test::RabbitCluster& cluster_;
    std::vector<Image> images_;
    std::array<SoakPool*, 2> pools_;
    std::unique_ptr<tools::AmqpClient> client_;
    std::map<std::string, Job> jobs_;
    std::map<std::string, Pending> pending_;
    std::mt19937 random_{20270104};
    unsigned jobs_made_ = 0;
    unsigned requests_made_ = 0;
    int resent_ = 0;
    int errors_ = 0;
};

// One fault after another, each on a node other than the first.
class Faults {
  public:
    Faults(test::RabbitCluster& cluster, std::vector<std::unique_ptr<test::TcpRelay>>& relays,
           std::array<SoakPool*, 2> pools)
        : cluster_(cluster), relays_(relays), pools_(pools) {}

    // Called often; does the next step of the schedule when it is due.
    void tick(int resent) {
        const auto now = Clock::now();
        if (now < next_) return;
        std::printf("  (%d requests sent again so far)\n", resent);
        const std::size_t node = 1 + (round_ / 4) % (cluster_.size() - 1);
        switch (round_++ % 4) {
            case 0:
                std::printf("fault: node %zu killed, restarted in 10 s\n", node);
                cluster_.node(node).kill();
                restart_ = node;
                next_ = now + 10s;
                return;
            case 1:
                if (restart_) cluster_.node(*restart_).start();
                restart_.reset();
                std::printf("fault: node %zu back; every service connection cut\n", node);
                for (auto& relay : relays_) relay->cut();
                break;
            case 2:
                std::printf("fault: a pool receiver dies mid-stream\n");
                pools_[round_ % 2]->die_next();
                break;
            case 3:
                std::printf("fault: node %zu frozen for 5 s\n", node);
                cluster_.node(node).pause();
                std::this_thread::sleep_for(5s);
                cluster_.node(node).resume();
                break;
        }
        std::fflush(stdout);
        next_ = Clock::now() + 8s;
    }
    void settle() {
        if (restart_) cluster_.node(*restart_).start();
        restart_.reset();
    }
    int rounds() const { return round_; }

  private:
    test::RabbitCluster& cluster_;
    std::vector<std::unique_ptr<test::TcpRelay>>& relays_;
    std::array<SoakPool*, 2> pools_;
    Clock::time_point next_ = Clock::now() + 10s;
    int round_ = 0;
    std::optional<std::size_t> restart_;
};

double mean(const std::vector<long>& values, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(values[i]);
    return to > from ? sum / static_cast<double>(to - from) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 2;
    std::printf("soak: %.1f minutes of mixed jobs against a three-node cluster\n", minutes);
    std::fflush(stdout);
    test::RabbitCluster cluster(3);
    std::vector<std::unique_ptr<test::TcpRelay>> relays;
    std::string hosts;
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        relays.push_back(std::make_unique<test::TcpRelay>(cluster.node(i).port()));
        if (!hosts.empty()) hosts += ",";
        hosts += "127.0.0.1:" + std::to_string(relays.back()->port());
    }
    test::HttpServer http;
    std::vector<Image> images;
    std::mt19937 sizes(7);
    for (int i = 0; i < kImages; ++i) {
        const std::size_t size = (1u << 20) + sizes() % (3u << 20);
        std::string body = test::random_bytes(size, static_cast<unsigned>(i + 1));
        const std::string sha = test::sha256_hex(body);
        // A quarter from a server that resets each answer partway.
        const bool resets = i % 4 == 0;
        const std::string path = (resets ? "/resets/" : "/images/") + std::to_string(i);
        if (resets) {
            http.resumable(path, std::move(body), size / 3, true);
        } else {
            http.serve(path, std::move(body));
        }
        images.push_back({http.url(path), sha, size});
    }
    SoakPool pool_a, pool_b;
    const std::array<SoakPool*, 2> pools{&pool_a, &pool_b};

    test::TempDir dir;
    std::filesystem::create_directories(dir / "spool");
    auto env = cluster.node(0).service_env(dir.path(), "info");
    env["AMQP_HOST"] = hosts;
    env["AMQP_USER"] = cluster.user();
    env["AMQP_PASSWORD"] = cluster.password();
    env["AMQP_DELIVERY"] = "at-least-once";
    env["SPOOL_SHARE"] = "1";
    env["FETCH_RETRIES"] = "3";
    env["PROGRESS_INTERVAL"] = "1";
    const char* other = std::getenv("QP_BENCH_SERVICE");
    test::ChildProcess service(other != nullptr ? other : QP_SERVICE_BIN, {}, env, dir.path(),
                               dir.path());

    Driver driver(cluster, images, pools);
    // A burst first, more jobs at once than the faults later pile up, so
    // that memory reaches its working level (transfer blocks kept for reuse,
    // the heap's high water) before the samples that judge it begin.
    for (int i = 0; i < 96; ++i) driver.start_job();
    const auto warm_until = Clock::now() + 120s;
    while (Clock::now() < warm_until && !(driver.all_ended() && driver.unanswered() == 0)) {
        driver.pump();
        std::this_thread::sleep_for(5ms);
    }
    std::printf("warm-up: 96 jobs at once, all ended: %s\n", driver.all_ended() ? "yes" : "no");
    Faults faults(cluster, relays, pools);
    std::vector<long> rss, fds;
    const auto began = Clock::now();
    const auto stop_at = began + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(minutes * 60));
    auto next_job = began;
    auto next_sample = began + 5s;
    std::mt19937 gaps(11);
    while (Clock::now() < stop_at) {
        if (Clock::now() >= next_job) {
            driver.start_job();
            next_job = Clock::now() + std::chrono::milliseconds(100 + gaps() % 300);
        }
        driver.pump();
        faults.tick(driver.resent());
        if (Clock::now() >= next_sample) {
            if (service.wait(0ms)) {
                std::printf("the service ended during the soak: %s\n",
                            service.stderr_text().c_str());
                return 1;
            }
            rss.push_back(rss_kib(service.pid()));
            fds.push_back(descriptors(service.pid()));
            next_sample += 5s;
        }
        std::this_thread::sleep_for(5ms);
    }
    faults.settle();
    std::printf("jobs started: %zu; faults: %d; draining\n", driver.jobs().size(), faults.rounds());
    std::fflush(stdout);
    const auto drain_until = Clock::now() + 240s;
    while (Clock::now() < drain_until && !(driver.all_ended() && driver.unanswered() == 0)) {
        driver.pump();
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(2s);  // late copies of terminal events
    driver.pump();

    bool ok = true;
    std::map<std::string, int> outcomes;
    std::array<std::map<std::string, int>, 2> done_by_image;
    for (const auto& [id, job] : driver.jobs()) {
        if (job.terminals.size() != 1) {
            std::printf("job %s: %zu distinct terminal events\n", id.c_str(), job.terminals.size());
            ok = false;
            continue;
        }
        const auto terminal = nlohmann::json::parse(*job.terminals.begin());
        ++outcomes[terminal["state"].get<std::string>()];
        for (std::size_t p = 0; p < 2; ++p) {
            const auto it = job.pools.find("pool-" + std::to_string(p));
            if (it != job.pools.end() && it->second == "done") {
                ++done_by_image[p][job.image->sha + "-" + std::to_string(job.image->size)];
            }
        }
    }
    // A stream counts as done once its last byte is in this host's socket
    // and the sending side is shut down: a receiver reset after an image had
    // reached its buffers leaves a job done without a whole copy. So each
    // connection reset on purpose may stand for one such job, no more.
    for (std::size_t p = 0; p < 2; ++p) {
        const auto whole = pools[p]->whole();
        int short_of = 0;
        for (const auto& [image, done] : done_by_image[p]) {
            const auto it = whole.find(image);
            const int got = it == whole.end() ? 0 : it->second;
            if (got < done) {
                std::printf("pool-%zu: %d jobs done with image %s, %d whole copies\n", p, done,
                            image.substr(0, 12).c_str(), got);
                short_of += done - got;
            }
        }
        if (short_of > pools[p]->died()) {
            std::printf("pool-%zu: %d done without a whole copy, %d connections reset\n", p,
                        short_of, pools[p]->died());
            ok = false;
        }
    }
    if (driver.unanswered() > 0) {
        std::printf("%zu requests never answered\n", driver.unanswered());
        ok = false;
    }
    std::size_t left = 0;
    for (int i = 0; i < 50; ++i) {
        left = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "spool"))
            ++left;
        if (left == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    if (left > 0) {
        std::printf("%zu files left in the spool\n", left);
        ok = false;
    }
    std::printf("\n| outcome | jobs |\n|---|---|\n");
    for (const auto& [state, n] : outcomes) std::printf("| %s | %d |\n", state.c_str(), n);
    std::printf("\nrequests sent again after 15 s unanswered: %d; error responses: %d\n",
                driver.resent(), driver.error_responses());
    if (rss.size() >= 5) {
        const std::size_t fifth = rss.size() / 5;
        const double rss_second = mean(rss, fifth, 2 * fifth);
        const double rss_last = mean(rss, rss.size() - fifth, rss.size());
        const double fds_second = mean(fds, fifth, 2 * fifth);
        const double fds_last = mean(fds, fds.size() - fifth, fds.size());
        std::printf("RSS (MiB) every 5 s:");
        for (const long kib : rss) std::printf(" %.1f", static_cast<double>(kib) / 1024);
        std::printf("\n");
        std::printf(
            "RSS %.1f MiB in the second fifth, %.1f MiB in the last (%.2fx); descriptors %.1f "
            "and %.1f\n",
            rss_second / 1024, rss_last / 1024, rss_last / rss_second, fds_second, fds_last);
        // Flat: within a quarter, and 16 MiB beside it: the working level
        // that the burst after a fault may raise once (transfer blocks kept
        // for reuse, four per CPU; malloc's arenas for threads that met at
        // once) in a short run. A leak outgrows both in a long one. And no
        // descriptor kept.
        constexpr double kOneStepKib = 16 * 1024;
        if (rss_last > rss_second * 1.25 + kOneStepKib || fds_last > fds_second + 8) {
            std::printf("RSS or descriptors grew\n");
            ok = false;
        }
    }
    service.signal(SIGTERM);
    service.wait(60s);
    if (!ok) {
        // The service's last warnings and errors, for the run that failed.
        std::vector<std::string> lines;
        std::error_code ec;
        for (const auto& file : std::filesystem::directory_iterator(dir / "logs", ec)) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);) {
                if (line.find("\"level\":\"WARN\"") != std::string::npos ||
                    line.find("\"level\":\"ERROR\"") != std::string::npos) {
                    lines.push_back(std::move(line));
                }
            }
        }
        const std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
        for (std::size_t i = from; i < lines.size(); ++i) std::printf("  %s\n", lines[i].c_str());
    }
    std::printf("%s\n", ok ? "soak: every job one terminal event, whole images where pools "
                             "report done, spool empty, RSS and descriptors flat"
                           : "soak FAILED: see above");
    return ok ? 0 : 1;
}
