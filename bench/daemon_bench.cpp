// Benchmarks through the daemon itself: the release binary on a throwaway
// broker node, driven by a dispatcher on the broker, with real servers and
// receivers, beside C baselines in the same interleaved rounds. Each figure
// is the median of the rounds with its range.
//   daemon_bench fetch  SIZE_MIB ROUNDS http|https
//   daemon_bench stream SIZE_MIB ROUNDS N...
//   daemon_bench status COUNT ROUNDS
//   daemon_bench many   SIZE_MIB ROUNDS N...
//   daemon_bench idle   ROUNDS
//   daemon_bench jobspage JOBS SIZE_MIB ROUNDS CLIENTS
//   daemon_bench confirm SIZE_MIB ROUNDS N...
//   daemon_bench cache SIZE_MIB ROUNDS
// Needs nginx (bench/all.sh installs it) and the release build's baselines.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>

#include "bench_support.hpp"
#include "built.hpp"
#include "ports.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn::bench;
using namespace std::chrono_literals;
using quarn::test::accepts;
using quarn::test::ChildProcess;
using quarn::test::RabbitNode;
using quarn::test::run_quietly;
using quarn::test::TempDir;

// Memory and CPU figures are per binary unit, while the rates printed as MB/s divide by 1e6. Both
// constants are doubles, so byte counts divided by them keep their fraction.
constexpr double kMiB = 1024.0 * 1024;
constexpr double kGiB = 1024 * kMiB;

std::string bench_bin(const std::string& name) {
    return (fs::path(QP_BENCH_DIR) / name).string();
}

// nginx on loopback, plain and TLS, serving one directory; its certificate
// comes from a CA made here, which the daemon trusts through SSL_CERT_FILE.
class Nginx {
  public:
    /// One worker unless told: a single download is served by one anyway.
    explicit Nginx(const fs::path& www, int workers = 1) {
        // Its workers run as an unprivileged user: they must reach the files.
        for (fs::path p = www; p.has_relative_path(); p = p.parent_path()) {
            // The bits are added to what is there, on www and on each directory above it, since a
            // user needs the execute bit on the whole path to reach a file. The walk ends before
            // the root, which has no relative part. A directory whose mode this process may not
            // change makes the call throw.
            fs::permissions(p, fs::perms::others_read | fs::perms::others_exec,
                            fs::perm_options::add);
            if (p == p.parent_path()) break;
        }
        const std::string d = dir_.path().string();
        // Clients here connect to an address, not a host name, and TLS clients match an address
        // against the IP entries of subjectAltName. Without this extension the certificate would
        // be refused even though its CA is trusted.
        quarn::test::write_file(dir_ / "san.ext", "subjectAltName=IP:127.0.0.1\n");
        run_quietly(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench-ca -keyout " + d +
            "/ca.key -out " + d + "/ca.crt");
        run_quietly("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d +
                    "/server.key -out " + d + "/server.csr");
        run_quietly("openssl x509 -req -days 1 -in " + d + "/server.csr -CA " + d +
                    "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -extfile " + d +
                    "/san.ext -out " + d + "/server.crt");
        http_ = quarn::test::free_port();
        https_ = quarn::test::free_port();
        // The pid file, the error log and the temporary paths are placed in this instance's own
        // directory, so that it does not meet those of an nginx already running on the machine.
        // Both ports serve the same root, so a plain and a TLS download differ in the transport
        // alone.
        quarn::test::write_file(
            dir_ / "nginx.conf",
            "worker_processes " + std::to_string(workers) + ";\npid " + d +
                "/nginx.pid;\nerror_log " + d +
                "/error.log;\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
                " sendfile on;\n tcp_nopush on;\n client_body_temp_path " +
                d + "/tmp;\n proxy_temp_path " + d + "/tmp;\n fastcgi_temp_path " + d +
                "/tmp;\n uwsgi_temp_path " + d + "/tmp;\n scgi_temp_path " + d +
                "/tmp;\n server {\n  listen 127.0.0.1:" + std::to_string(http_) +
                ";\n  listen 127.0.0.1:" + std::to_string(https_) + " ssl;\n  ssl_certificate " +
                d + "/server.crt;\n  ssl_certificate_key " + d + "/server.key;\n  root " +
                www.string() + ";\n }\n}\n");
        // "daemon off" keeps the master in the foreground as a direct child. If it went to the
        // background, the child started here would end at once, and the destructor's signal and
        // wait would not reach the running server.
        server_ = std::make_unique<ChildProcess>(
            "/usr/sbin/nginx",
            std::vector<std::string>{"-c", d + "/nginx.conf", "-g", "daemon off;"},
            ChildProcess::Env{}, dir_.path(), dir_.path());
        // Both ports must accept before the constructor returns, as the first download may follow
        // immediately. When they do not within ten seconds, nginx's own error output goes into the
        // exception.
        if (!quarn::test::eventually([&] { return accepts(http_) && accepts(https_); }, 10s)) {
            throw std::runtime_error("nginx did not start: " + server_->stderr_text());
        }
    }
    std::string url(bool tls, const std::string& name) const {
        return std::string(tls ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(tls ? https_ : http_) + "/" + name;
    }
    fs::path ca_file() const { return dir_ / "ca.crt"; }
    // Killed outright, the master would leave its workers behind, holding
    // the port and the files.
    ~Nginx() {
        server_->signal(SIGTERM);
        server_->wait(10s);
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

  private:
    // Declared before server_, so destroyed after it: the configuration, the keys and the log stay
    // in place until the process object is gone.
    TempDir dir_;
    unsigned short http_ = 0;
    unsigned short https_ = 0;
    std::unique_ptr<ChildProcess> server_;
};

// QP_BENCH_RATE_LIMIT (bytes per second): a variant of the daemon whose
// requests carry that rate_limit, to compare its CPU per GiB at the limit.
std::optional<std::uint64_t> bench_rate_limit() {
    const char* text = std::getenv("QP_BENCH_RATE_LIMIT");
    // Unset and empty both mean no limit. Text that does not begin with a number makes stoull
    // throw, which ends the run through the handler in main.
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::stoull(text);
}

std::string fetch_params(const std::string& url, const std::string& sha, std::uint64_t size,
                         std::optional<std::uint64_t> rate_limit = {}) {
    // The epoch is fixed at 1, and the event patterns in fetch_until_ready and finish_job spell
    // out the same number. A change here without one there would leave both waiting for an event
    // that does not match.
    nlohmann::json params{{"job_epoch", 1},
                          {"image", {{"url", url}, {"sha256", sha}, {"size", size}}}};
    if (rate_limit) params["image"]["rate_limit"] = *rate_limit;
    return params.dump();
}

std::string target_params(const std::string& job, const std::string& pool, unsigned short port,
                          std::optional<std::uint64_t> rate_limit = {}, bool confirm = false) {
    // The job's id goes into the parameters, while the request has an id of its own, so many
    // targets can be sent from one job. The optional members are left out when unused instead of
    // being sent as null or false.
    nlohmann::json params{
        {"rpc_id", job},
        {"target", {{"pool", pool}, {"host", "127.0.0.1"}, {"port", port}, {"timeout_sec", 600}}}};
    if (rate_limit) params["target"]["rate_limit"] = *rate_limit;
    if (confirm) params["target"]["confirm"] = true;
    return params.dump();
}

// Fresh request ids for the whole run.
int next_id() {
    // The counter is a plain int, which is enough because ids are drawn on the main thread; the
    // sampling, polling and receiving threads do not call this. The first id is 1.
    static int id = 0;
    return ++id;
}

// Sends image-fetch and waits for the ready event; false on anything else.
bool fetch_until_ready(Dispatcher& d, const std::string& job, const std::string& url,
                       const std::string& sha, std::uint64_t size,
                       std::optional<std::uint64_t> rate_limit = {}) {
    d.send(request("image-fetch", job, fetch_params(url, sha, size, rate_limit)));
    // The pattern is compared with the raw text of the event, so it depends on the order of the
    // members and on there being no spaces. It stops before the state's value on purpose: a failed
    // job ends the wait as a ready one does, and the next line tells them apart.
    const auto ready = d.until("\"rpc_id\":\"" + job + "\",\"job_epoch\":1,\"state\"", 600s);
    if (ready && ready->body.find("\"state\":\"ready\"") != std::string::npos) return true;
    std::fprintf(stderr, "daemon_bench: job %s: %s\n", job.c_str(),
                 ready ? ready->body.c_str() : "no event");
    return false;
}

// Sends `n` image-fetch requests at once and waits until every job is ready;
// their ids. A failed download ends the run.
std::vector<std::string> fetch_all_until_ready(Dispatcher& d, int n, const std::string& url,
                                               const std::string& sha, std::uint64_t size) {
    std::vector<std::string> jobs;
    for (int i = 0; i < n; ++i) {
        jobs.push_back(uuid_of(next_id()));
        d.send(request("image-fetch", jobs.back(), fetch_params(url, sha, size)));
    }
    // Events are counted without looking at whose they are, so no other job may be reporting on
    // this dispatcher meanwhile. A state other than ready or failed is passed over. The 600 s
    // limit applies to each wait for an event, not to the whole batch.
    for (int ready = 0; ready < n;) {
        const auto m = d.until("\"state\":\"", 600s);
        if (!m) throw std::runtime_error("downloads did not end");
        if (m->body.find("\"state\":\"ready\"") != std::string::npos) ++ready;
        if (m->body.find("\"state\":\"failed\"") != std::string::npos) {
            throw std::runtime_error("a download failed: " + m->body);
        }
    }
    return jobs;
}

void finish_job(Dispatcher& d, const std::string& job) {
    d.send(request("image-distribute-finish", uuid_of(next_id()), R"({"rpc_id":")" + job + "\"}"));
    // Waiting for the terminal event keeps the clean-up of one job out of the next measurement. It
    // also reads past the job's earlier events, which a later search on the same dispatcher could
    // otherwise pick up. The result is not looked at, so a missing event costs the 120 s but does
    // not end the run.
    d.until("\"rpc_id\":\"" + job + "\",\"job_epoch\":1,\"state\":\"completed\"", 120s);
}

// Samples a process's resident memory and threads until stopped.
class Sampler {
  public:
    explicit Sampler(pid_t pid)
        : thread_([this, pid] {
              while (!stop_.load()) {
                  const ProcessStats s = stats_of(pid);
                  // Load, compare and store are separate steps, which is fine because this thread
                  // is the one writer. A process that has ended reads as zeros or -1 and so leaves
                  // the peaks as they were.
                  peak_rss_ = std::max(peak_rss_.load(), s.rss_kib);
                  peak_threads_ = std::max(peak_threads_.load(), s.threads);
                  // One sample about every 20 ms: a peak that comes and goes between two samples
                  // is not seen.
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~Sampler() { stop(); }
    void stop() {
        stop_ = true;
        // The joinable test allows a second call, which happens whenever a caller stops the
        // sampler before reading the peaks and the destructor then stops it again.
        if (thread_.joinable()) thread_.join();
    }
    long peak_rss() const { return peak_rss_.load(); }
    int peak_threads() const { return peak_threads_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_rss_{0};
    std::atomic<int> peak_threads_{0};
    // Declared last, so that the flag and the peaks are initialised before the thread that uses
    // them starts.
    std::thread thread_;
};

// One variant's figures over the rounds.
struct Figures {
    // Two modes keep something else here: status_mode round trips per second, and jobs_page_mode
    // the seconds of one stream, where lower is better.
    std::vector<double> rate;  // MB/s
    std::vector<double> cpu;   // CPU s per GiB
    // The mode decides what this holds: stream_mode stores KiB per stream above the daemon's
    // resting memory, many_mode the peak resident memory in MiB.
    std::vector<double> extra;
    std::vector<double> receiver_cpu;  // the discarding receivers' CPU s per GiB
    std::vector<double> segments;      // TCP segments the host sent per MiB, ACKs included
};

// The TCP segments this host has sent, ACKs included: on loopback each one
// costs both ends their softirq, so segments per MiB say how a sender's
// pattern of calls turns into packets.
double tcp_segments_sent() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    // Each protocol has two lines, the names and then the values, both beginning with the
    // protocol's name. Reading them in pairs and walking them in step finds OutSegs wherever it
    // stands in the line. The counter runs on for the whole host, so callers take the difference
    // of two readings.
    while (std::getline(in, names) && std::getline(in, values)) {
        if (!names.starts_with("Tcp:")) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "OutSegs") return std::stod(value);
        }
    }
    return 0;
}

// This process's CPU seconds: while a stream runs, its discarding receivers'.
double own_cpu_s() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpu_seconds(usage);
}

void print_row(const std::string& name, const Figures& f, bool with_extra = false) {
    std::printf("| %s | %s | %s |", name.c_str(), show(spread_of(f.rate)).c_str(),
                show(spread_of(f.cpu), 2).c_str());
    if (with_extra) std::printf(" %s |", show(spread_of(f.extra)).c_str());
    std::printf("\n");
}

// The median over the rounds of the sender's and receivers' CPU s per GiB.
double both_ends_cpu(const Figures& f) {
    // The sums are made round by round before the median is taken, because adding two medians
    // could join figures from different rounds. With 1, 2, 9 for the sender and 9, 2, 1 for the
    // receivers the sums are 10, 4, 10 and the result is 10; the two medians would add up to 4.
    std::vector<double> sums;
    for (std::size_t i = 0; i < f.cpu.size() && i < f.receiver_cpu.size(); ++i) {
        sums.push_back(f.cpu[i] + f.receiver_cpu[i]);
    }
    return spread_of(sums).median;
}

double ratio(const Figures& a, const Figures& b, bool cpu = false) {
    // For throughput a value above 1 means that `a` is faster, for CPU a value below 1 that `a` is
    // cheaper. A variant without figures has the median 0, so dividing by it yields infinity or
    // NaN, not an exception.
    return cpu ? spread_of(a.cpu).median / spread_of(b.cpu).median
               : spread_of(a.rate).median / spread_of(b.rate).median;
}

// www/image.zfs of `bytes` random bytes under `dir`, for nginx; its digest.
std::string serve_image(const fs::path& dir, std::uint64_t bytes) {
    fs::create_directories(dir / "www");
    make_image(dir / "www" / "image.zfs", bytes);
    return sha256_file(dir / "www" / "image.zfs");
}

int fetch_mode(std::uint64_t size_mib, int rounds, bool tls) {
    auto& node = RabbitNode::shared();
    TempDir dir;
    const std::uint64_t bytes = size_mib << 20;
    const std::string sha = serve_image(dir.path(), bytes);
    Nginx web(dir / "www");
    const std::string url = web.url(tls, "image.zfs");
    const std::string ca = web.ca_file().string();
    const quarn::test::ChildProcess::Env env{{"SSL_CERT_FILE", ca}};
    // With an earlier build beside it, each round starts each daemon afresh
    // (one consumer on the broker at a time); otherwise one daemon serves all.
    const char* before = std::getenv("QP_BENCH_SERVICE_BEFORE");
    std::optional<Daemon> resident;
    if (before == nullptr) resident.emplace(node, dir.path(), env);
    Dispatcher dispatcher(node);
    const fs::path out = dir / "out";
    const auto through_daemon = [&](const std::string& binary, const fs::path& home,
                                    std::optional<std::uint64_t> rate_limit) {
        std::optional<Daemon> fresh;
        fs::create_directories(home);
        // The optional lives as long as this call, so a fresh daemon is stopped on return, before
        // the next variant starts one on the same queue. Its home directory stays and is used
        // again in the next round.
        Daemon& daemon = resident ? *resident : fresh.emplace(node, home, env, binary);
        const std::string job = uuid_of(next_id());
        // CPU time is cumulative, and a resident daemon carries that of the earlier rounds, so the
        // figure is a difference. For a fresh daemon this also leaves out what its start cost.
        const ProcessStats start_stats = daemon.stats();
        const auto start = Clock::now();
        const bool ok = fetch_until_ready(dispatcher, job, url, sha, bytes, rate_limit);
        // Braced initialisers run from left to right, so the clock is read before the daemon's CPU
        // time. Both come before finish_job, which keeps the clean-up out of the figures.
        Timed t{ok ? 0 : 1, Clock::now() - start, daemon.stats().cpu_s - start_stats.cpu_s};
        finish_job(dispatcher, job);
        return t;
    };
    std::vector<std::string> curl_tls;
    if (tls) curl_tls = {"--cacert", ca};
    const auto curl = [&](const std::string& to) {
        std::vector<std::string> argv{"curl", "-s", "-o", to};
        argv.insert(argv.end(), curl_tls.begin(), curl_tls.end());
        argv.push_back(url);
        return argv;
    };
    run_timed(curl("/dev/null"));  // into the page cache

    // The functions capture locals by reference and run later, in the rounds, so what they name
    // must live as long as the map. The keys double as table labels and as the names by which the
    // ratios at the end find their figures.
    std::map<std::string, std::function<Timed()>> variants{
        {"daemon",
         [&] {
             return through_daemon({}, dir / "now", std::nullopt);
         }},
        {"C two threads",
         [&] {
             std::vector<std::string> argv{bench_bin("fetch_reference"), url, out.string()};
             if (tls) argv.push_back(ca);
             return run_timed(argv);
         }},
        {"curl -o FILE",
         [&] {
             return run_timed(curl(out.string()));
         }},
        {"curl -o /dev/null",
         [&] {
             return run_timed(curl("/dev/null"));
         }},
    };
    if (before != nullptr) {
        variants["daemon before"] = [&] {
            return through_daemon(before, dir / "before", std::nullopt);
        };
    }
    const auto limit = bench_rate_limit();
    if (limit) {
        variants["daemon at rate_limit"] = [&] {
            return through_daemon({}, dir / "now", limit);
        };
        if (before != nullptr) {
            variants["daemon before at rate_limit"] = [&] {
                return through_daemon(before, dir / "before", limit);
            };
        }
        // curl's own limiter at the same rate: what a paced download costs
        // elsewhere, as a slower transfer costs more per byte in the kernel.
        variants["curl -o FILE --limit-rate"] = [&] {
            auto argv = curl(out.string());
            // The option goes in right after the program's name, ahead of the output file and the
            // URL. curl takes a number without a suffix as bytes per second, the same unit as the
            // daemon's limit.
            argv.insert(argv.begin() + 1, {"--limit-rate", std::to_string(*limit)});
            return run_timed(argv);
        };
    }
    // The shared download reference, when it is built: pipelined, 256 KiB
    // receive buffer, the digest checked.
    if (const char* reference = std::getenv("QP_BENCH_REF_FETCH")) {
        // `reference` is copied into the function because the variable ends with this if
        // statement, while the function is called later from the rounds.
        variants["reference fetch -P"] = [&, reference] {
            std::vector<std::string> argv{reference, "-b", "262144", "-P"};
            if (tls) argv.insert(argv.end(), {"-C", ca});
            argv.insert(argv.end(), {url, out.string(), sha});
            return run_timed(argv);
        };
    }
    // This client takes part in the plain HTTP rounds alone, so the HTTPS table has one row less.
    if (!tls) {
        variants["C one thread"] = [&] {
            return run_timed({bench_bin("fetch_baseline"), url, out.string()});
        };
    }
    std::map<std::string, Figures> figures;
    std::vector<std::string> order;
    for (const auto& [name, run] : variants) order.push_back(name);
    // A fresh order each round: rotating one order kept each client behind
    // the same neighbour, and the one after the daemon measured a tenth
    // faster whichever build it ran.
    std::mt19937 shuffler(std::random_device{}());
    for (int r = 0; r < rounds; ++r) {
        std::ranges::shuffle(order, shuffler);
        for (const auto& name : order) {
            // The output of the variant before is removed, and the sync that follows writes out
            // what is still dirty, so one client's writes are not paid for in the next one's time.
            fs::remove(out);
            ::sync();
            const Timed t = variants[name]();
            if (t.status != 0) throw std::runtime_error(name + " failed");
            // Worked through for 1024 MiB in 2 s with 0.5 s of CPU: 1073741824 / 2 / 1e6 is 537
            // MB/s, and 0.5 s over 1 GiB is 0.50 CPU s/GiB.
            figures[name].rate.push_back(static_cast<double>(bytes) / t.wall.count() / 1e6);
            figures[name].cpu.push_back(t.cpu_s / (static_cast<double>(bytes) / kGiB));
        }
    }
    std::printf("fetch over %s, %llu MiB, %d rounds (median and range)\n\n", tls ? "HTTPS" : "HTTP",
                static_cast<unsigned long long>(size_mib), rounds);
    std::printf("| client | MB/s | CPU s/GiB |\n|---|---|---|\n");
    for (const auto& [name, f] : figures) print_row(name, f);
    // The reference stays valid although the lookups below use operator[], which may insert: a
    // std::map does not move its elements.
    const Figures& d = figures["daemon"];
    std::printf("\nfetch %s / C two threads: %.2fx throughput, %.2fx CPU per GiB\n",
                tls ? "https" : "http", ratio(d, figures["C two threads"]),
                ratio(d, figures["C two threads"], true));
    std::printf("fetch %s / curl -o FILE: %.2fx throughput\n", tls ? "https" : "http",
                ratio(d, figures["curl -o FILE"]));
    if (figures.contains("daemon before")) {
        std::printf("fetch %s / daemon before: %.2fx throughput, %.2fx CPU per GiB\n",
                    tls ? "https" : "http", ratio(d, figures["daemon before"]),
                    ratio(d, figures["daemon before"], true));
    }
    if (limit) {
        std::printf("fetch %s at rate_limit %llu / without: %.2fx throughput, %.2fx CPU per GiB\n",
                    tls ? "https" : "http", static_cast<unsigned long long>(*limit),
                    ratio(figures["daemon at rate_limit"], d),
                    ratio(figures["daemon at rate_limit"], d, true));
        std::printf("curl at --limit-rate %llu / without: %.2fx throughput, %.2fx CPU per GiB\n",
                    static_cast<unsigned long long>(*limit),
                    ratio(figures["curl -o FILE --limit-rate"], figures["curl -o FILE"]),
                    ratio(figures["curl -o FILE --limit-rate"], figures["curl -o FILE"], true));
        if (figures.contains("daemon before at rate_limit")) {
            std::printf("fetch %s at rate_limit / daemon before at rate_limit: %.2fx CPU per GiB\n",
                        tls ? "https" : "http",
                        ratio(figures["daemon at rate_limit"],
                              figures["daemon before at rate_limit"], true));
        }
    }
    if (figures.contains("reference fetch -P")) {
        std::printf("fetch %s / reference fetch -P: %.2fx throughput, %.2fx CPU per GiB\n",
                    tls ? "https" : "http", ratio(d, figures["reference fetch -P"]),
                    ratio(d, figures["reference fetch -P"], true));
    }
    return 0;
}

// A daemon on the shared node holding one job whose image, SIZE_MIB of
// random bytes served by nginx, is ready: what the stream rounds send.
struct ReadyImage {
    explicit ReadyImage(std::uint64_t size_mib)
        : bytes(size_mib << 20),
          web(served(dir, bytes)),
          daemon(RabbitNode::shared(), dir.path()),
          dispatcher(RabbitNode::shared()),
          url(web.url(false, "image.zfs")),
          sha(sha256_file(dir / "www" / "image.zfs")) {
        // A throw from here still destroys the members, which are complete by now, so the daemon
        // and nginx are stopped before the error reaches main.
        if (!fetch_until_ready(dispatcher, job, url, sha, bytes)) {
            throw std::runtime_error("the image did not become ready");
        }
    }
    // Makes the file and returns its directory in one call, so that it can stand in the
    // initialiser of `web`: the image then exists before nginx is started. It is static because
    // the object is not complete at that point.
    static fs::path served(const TempDir& in, std::uint64_t size) {
        fs::create_directories(in / "www");
        make_image(in / "www" / "image.zfs", size);
        return in / "www";
    }

    // The order of these members matters, since they are built from top to bottom: the directory
    // and the size before the image, nginx before the url that names its port. They are destroyed
    // in reverse, so the daemon and nginx are stopped before the directory is removed.
    TempDir dir;
    std::uint64_t bytes;
    Nginx web;
    Daemon daemon;
    Dispatcher dispatcher;
    std::string job = uuid_of(next_id());
    std::string url;
    std::string sha;
};

int stream_mode(std::uint64_t size_mib, int rounds, const std::vector<int>& counts) {
    auto& node = RabbitNode::shared();
    ReadyImage ready(size_mib);
    const TempDir& dir = ready.dir;
    const std::uint64_t bytes = ready.bytes;
    Daemon& daemon = ready.daemon;
    Dispatcher& dispatcher = ready.dispatcher;
    const std::string& job = ready.job;
    const std::string& url = ready.url;
    const std::string& sha = ready.sha;
    fs::path spooled;
    // One job is ready at this point, so the spool is expected to hold its one file; with several
    // entries the last one visited would win. The C senders are given this path and so read the
    // very file the daemon sends.
    for (const auto& e : fs::directory_iterator(daemon.spool())) spooled = e.path();
    // An earlier build beside it, on a queue pair of its own, so that both
    // serve the same interleaved rounds.
    struct Before {
        // The queues first: the service expects them to exist.
        Before(const RabbitNode& n, const fs::path& home, const std::string& binary)
            : dispatcher(n, "dispatch-before", "event-before"),
              daemon(n, home,
                     {{"DISPATCH_QUEUE", "dispatch-before"}, {"EVENT_QUEUE", "event-before"}},
                     binary) {}
        // Built before the daemon because its constructor is what declares the queue pair.
        // Swapping these two members would start the service first, whatever the order in the
        // initialiser list.
        Dispatcher dispatcher;
        Daemon daemon;
        std::string job = uuid_of(next_id());
    };
    std::optional<Before> before;
    if (const char* binary = std::getenv("QP_BENCH_SERVICE_BEFORE")) {
        fs::create_directories(dir / "before");
        before.emplace(node, dir / "before", binary);
        if (!fetch_until_ready(before->dispatcher, before->job, url, sha, bytes)) {
            throw std::runtime_error("the image did not become ready in the earlier build");
        }
    }
    const auto limit = bench_rate_limit();
    // QP_BENCH_RECEIVERS=splice: receivers that copy nothing, so that on
    // loopback the sender's choice of copy or sendfile is not hidden by the
    // receivers' copy.
    const char* receivers = std::getenv("QP_BENCH_RECEIVERS");
    const bool splicing = receivers != nullptr && std::string_view(receivers) == "splice";
    DiscardReceiver receiver(splicing ? DiscardReceiver::Drain::Splice
                                      : DiscardReceiver::Drain::Read);
    // A second of rest before the resident memory is read, so that the figure shows the daemon at
    // rest and not still busy with the download.
    std::this_thread::sleep_for(1s);
    const long idle_rss = daemon.stats().rss_kib;

    std::map<int, std::map<std::string, Figures>> figures;
    int pool = 0;
    // N streams from one daemon: throughput, CPU per GiB, memory per stream.
    const auto through = [&](Daemon& d, Dispatcher& to, const std::string& its_job, int n,
                             std::optional<std::uint64_t> rate_limit, Figures& f) {
        // Above the daemon as it rests right now, cached blocks included.
        const ProcessStats rest = d.stats();
        // The receivers run on threads of this process, so its own CPU time over the round is
        // taken as theirs. Both values here are running totals, and the first request must not be
        // sent before they are read.
        const double received_from = own_cpu_s();
        const double segments_from = tcp_segments_sent();
        Sampler sampler(d.pid());
        // All the targets share one port and differ in the pool's name, for which the counter runs
        // on through the rounds, so a name does not come twice. The receiver does not tell streams
        // apart; it counts how many ended.
        for (int i = 0; i < n; ++i) {
            to.send(request("image-distribute", uuid_of(next_id()),
                            target_params(its_job, "pool-" + std::to_string(++pool),
                                          receiver.port(), rate_limit)));
        }
        // The span runs from the first accept to the last end, so the broker's delay and the
        // handling of the request stay out of the throughput. They are part of the CPU figure,
        // which starts before the requests are sent.
        const auto span = receiver.wait(static_cast<std::size_t>(n), 600s);
        sampler.stop();
        if (!span) throw std::runtime_error("the daemon's streams did not end");
        // Four streams of 1024 MiB that end within 2 s give 4 * 1073741824 / 2 / 1e6, or 2147 MB/s
        // together. With 1.0 s of CPU, the 4 GiB cost 0.25 s each.
        f.rate.push_back(static_cast<double>(bytes) * n / span->count() / 1e6);
        f.cpu.push_back((d.stats().cpu_s - rest.cpu_s) / (static_cast<double>(bytes) * n / kGiB));
        f.receiver_cpu.push_back((own_cpu_s() - received_from) /
                                 (static_cast<double>(bytes) * n / kGiB));
        f.segments.push_back((tcp_segments_sent() - segments_from) /
                             (static_cast<double>(bytes) * n / kMiB));
        // A daemon that gives memory back during the round can peak below its resting figure,
        // hence the floor of zero. Resting at 10240 KiB and peaking at 14336 with four streams, it
        // is charged 1024 KiB per stream.
        f.extra.push_back(static_cast<double>(std::max(0L, sampler.peak_rss() - rest.rss_kib)) / n);
    };
    // These names choose the branch in the round below, key the figures and are looked up again
    // for the ratios, so a change has to be made in all those places. The prefix "C " also tells
    // the table to leave the memory column empty.
    std::vector<std::string> senders{"daemon", "C loop", "C sendfile", "C sendfile non-blocking"};
    if (before) senders.push_back("daemon before");
    // The C loop paced the same way: what pacing itself costs here, for the
    // daemon's pacer to be judged against.
    if (limit) senders.insert(senders.end(), {"daemon at rate_limit", "C loop at rate_limit"});
    if (limit && before) senders.push_back("daemon before at rate_limit");
    std::mt19937 shuffler(std::random_device{}());
    for (int r = 0; r < rounds; ++r) {
        for (const int n : counts) {
            std::ranges::shuffle(senders, shuffler);
            for (const auto& sender : senders) {
                // Reset before each sender, once the streams of the one before have ended, so that
                // the first accept and the count belong to this sender alone.
                receiver.reset();
                auto& f = figures[n][sender];
                if (sender == "daemon") {
                    through(daemon, dispatcher, job, n, std::nullopt, f);
                } else if (sender == "daemon before") {
                    // `before` holds a value whenever this name comes up, because the name joins
                    // the list under the same condition. The same goes for `limit` and the paced
                    // variants.
                    through(before->daemon, before->dispatcher, before->job, n, std::nullopt, f);
                } else if (sender == "daemon at rate_limit") {
                    through(daemon, dispatcher, job, n, limit, f);
                } else if (sender == "daemon before at rate_limit") {
                    through(before->daemon, before->dispatcher, before->job, n, limit, f);
                } else {
                    std::vector<std::string> argv{bench_bin("stream_baseline"), spooled.string(),
                                                  std::to_string(receiver.port()),
                                                  std::to_string(n)};
                    // The baseline takes its way of sending as an optional last argument: a rate
                    // as a number, or one of two words. At most one of these three tests is true,
                    // and the plain "C loop" passes none.
                    if (sender == "C loop at rate_limit") argv.push_back(std::to_string(*limit));
                    if (sender == "C sendfile") argv.push_back("sendfile");
                    if (sender == "C sendfile non-blocking") argv.push_back("sendfile-nb");
                    const double received_from = own_cpu_s();
                    const double segments_from = tcp_segments_sent();
                    const Timed t = run_timed(argv);
                    // The sender can exit while its last bytes are still on their way to the
                    // receivers, so its end is not the end of the streams. Taking the span from
                    // the receiver also times the C senders exactly as the daemon is timed.
                    const auto span = receiver.wait(static_cast<std::size_t>(n), 600s);
                    if (t.status != 0 || !span) throw std::runtime_error("the C loop failed");
                    f.receiver_cpu.push_back((own_cpu_s() - received_from) /
                                             (static_cast<double>(bytes) * n / kGiB));
                    f.segments.push_back((tcp_segments_sent() - segments_from) /
                                         (static_cast<double>(bytes) * n / kMiB));
                    f.rate.push_back(static_cast<double>(bytes) * n / span->count() / 1e6);
                    f.cpu.push_back(t.cpu_s / (static_cast<double>(bytes) * n / kGiB));
                }
            }
        }
    }
    // The jobs are finished before the second reading of resident memory, which therefore shows
    // what the daemon keeps when it has nothing left to send.
    finish_job(dispatcher, job);
    if (before) finish_job(before->dispatcher, before->job);
    std::this_thread::sleep_for(1s);
    std::printf(
        "stream, %llu MiB to N discarding receivers (%s), %d rounds (median and range); daemon "
        "RSS at rest %ld KiB before, %ld KiB after (kept transfer blocks)\n\n",
        static_cast<unsigned long long>(size_mib), splicing ? "spliced to /dev/null" : "read",
        rounds, idle_rss, daemon.stats().rss_kib);
    // On loopback the receiving side's TCP work lands on whichever end runs
    // the softirq, so the receivers' CPU is shown beside the sender's.
    std::printf(
        "| N | sender | MB/s | CPU s/GiB | receivers' CPU s/GiB | TCP segments per MiB | KiB per "
        "stream above idle |\n|---|---|---|---|---|---|---|\n");
    for (const auto& [n, by] : figures) {
        for (const auto& [name, f] : by) {
            std::printf("| %d | %s | %s | %s | %s | %s | %s |\n", n, name.c_str(),
                        show(spread_of(f.rate)).c_str(), show(spread_of(f.cpu), 2).c_str(),
                        show(spread_of(f.receiver_cpu), 2).c_str(),
                        show(spread_of(f.segments), 1).c_str(),
                        name.starts_with("C ") ? "" : show(spread_of(f.extra)).c_str());
        }
    }
    std::printf("\n");
    for (const auto& [n, by] : figures) {
        std::printf(
            "stream N=%d / C loop: %.2fx throughput, %.2fx CPU per GiB, %.0f KiB per stream\n", n,
            ratio(by.at("daemon"), by.at("C loop")), ratio(by.at("daemon"), by.at("C loop"), true),
            spread_of(by.at("daemon").extra).median);
        std::printf(
            "stream N=%d / C sendfile: %.2fx throughput, %.2fx CPU per GiB, %.2fx with the "
            "receivers'\n",
            n, ratio(by.at("daemon"), by.at("C sendfile")),
            ratio(by.at("daemon"), by.at("C sendfile"), true),
            both_ends_cpu(by.at("daemon")) / both_ends_cpu(by.at("C sendfile")));
        if (by.contains("daemon before")) {
            std::printf("stream N=%d / daemon before: %.2fx throughput, %.2fx CPU per GiB\n", n,
                        ratio(by.at("daemon"), by.at("daemon before")),
                        ratio(by.at("daemon"), by.at("daemon before"), true));
        }
        if (by.contains("daemon at rate_limit")) {
            std::printf(
                "stream N=%d at rate_limit %llu / without: %.2fx throughput, %.2fx CPU per GiB\n",
                n, static_cast<unsigned long long>(*limit),
                ratio(by.at("daemon at rate_limit"), by.at("daemon")),
                ratio(by.at("daemon at rate_limit"), by.at("daemon"), true));
            std::printf(
                "stream N=%d C loop at rate_limit / without: %.2fx throughput, %.2fx CPU per GiB\n"
                "stream N=%d at rate_limit / C loop at rate_limit: %.2fx throughput, %.2fx CPU "
                "per GiB\n",
                n, ratio(by.at("C loop at rate_limit"), by.at("C loop")),
                ratio(by.at("C loop at rate_limit"), by.at("C loop"), true), n,
                ratio(by.at("daemon at rate_limit"), by.at("C loop at rate_limit")),
                ratio(by.at("daemon at rate_limit"), by.at("C loop at rate_limit"), true));
            if (by.contains("daemon before at rate_limit")) {
                std::printf(
                    "stream N=%d at rate_limit / daemon before at rate_limit: %.2fx CPU per GiB\n",
                    n,
                    ratio(by.at("daemon at rate_limit"), by.at("daemon before at rate_limit"),
                          true));
            }
        }
    }
    return 0;
}

// A receiver program as a child of its own, its CPU time read when it ends.
class Spawned {
  public:
    explicit Spawned(const std::vector<std::string>& argv) {
        // The argument array is built before the fork, so the child has nothing to allocate. Its
        // pointers lead into `argv`, which outlives the exec.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // The program's output is discarded. If exec fails, the child leaves with status 127,
            // which wait then reports as a failure; _exit keeps it from running the parent's exit
            // handlers or flushing the parent's buffered output a second time.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Spawned() {
        // A program not yet waited for is killed and reaped here, so an exception in the middle of
        // a round leaves no receiver behind on its port. After wait the id is -1 and nothing is
        // done.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    pid_t pid() const { return pid_; }
    /// Waits for the end; its CPU seconds, or nullopt when it failed.
    std::optional<double> wait() {
        // The id is exchanged for -1 as it is passed on, because the system may give a reaped id
        // to another process, which the destructor would then kill. Call this once: a second wait4
        // with -1 would take whichever child ended next.
        int status = 0;
        rusage use{};
        ::wait4(std::exchange(pid_, -1), &status, 0, &use);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return cpu_seconds(use);
    }

  private:
    pid_t pid_ = -1;
};

// Whether a socket listens on 127.0.0.1:`port`, found without connecting
// (a connection would be socat's one stream). The probe binds with
// SO_REUSEADDR, which Linux refuses only beside a listener, so that a
// server (socat's reuseaddr) binding the port at the same moment is not
// turned away by the probe itself.
bool listening(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = quarn::test::loopback(port);
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    return taken;
}

// Lines of qp-receive's JSON log that report a confirmed stream.
std::size_t confirmed_lines(const fs::path& logs) {
    std::size_t n = 0;
    std::error_code ec;
    // The error code makes a directory that does not exist yet read as empty, so the count is 0
    // before the receiver has written its first log.
    for (const auto& e : fs::directory_iterator(logs, ec)) {
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);) {
            // The comparison adds 1 for a line that holds the phrase. The total covers the whole
            // life of the log, so callers compare it with a count taken earlier.
            n += line.find(", confirmed in ") != std::string::npos;
        }
    }
    return n;
}

// Streams to qp-receive --dir with and without the pool's confirmation,
// each measured until the pool holds every image (the plain stream's end
// in the daemon comes before that); and the same plain streams into socat,
// one process per stream writing a file, against qp-receive with its digest.
int confirm_mode(std::uint64_t size_mib, int rounds, const std::vector<int>& counts) {
    ReadyImage ready(size_mib);
    const TempDir& dir = ready.dir;
    const std::uint64_t bytes = ready.bytes;
    Dispatcher& dispatcher = ready.dispatcher;
    const std::string& job = ready.job;
    const fs::path images = dir / "pool";
    const fs::path logs = dir / "receive-logs";
    fs::create_directories(images);
    const std::string receive = quarn::test::built("QP_BENCH_RECEIVE", QP_RECEIVE_BIN);
    // qp-receive as it runs by default (each image flushed before its
    // answer), and without the flush, as socat writes.
    const auto start_receiver = [&](const std::string& name, bool fsync) {
        const unsigned short at = quarn::test::free_port();
        std::vector<std::string> args{
            "--listen", "127.0.0.1:" + std::to_string(at), "--max", "64", "--dir", images.string()};
        if (!fsync) args.push_back("--no-fsync");
        return std::pair{at, std::make_unique<ChildProcess>(
                                 receive, args,
                                 ChildProcess::Env{{"LOG_DIR", (logs / name).string()},
                                                   {"PATH", "/usr/bin:/bin"}},
                                 dir.path(), dir.path())};
    };
    // The two receivers stay up through the rounds and write to the same image directory but to
    // separate log directories. That separation lets the streams of one be counted without those
    // of the other.
    const auto flushing = start_receiver("fsync", true);
    const auto unflushed = start_receiver("no-fsync", false);
    const unsigned short port = flushing.first;
    const unsigned short unsynced_port = unflushed.first;
    // The references lead to the objects held by the two unique pointers, and the functions made
    // by cpu_of below keep such references too. Both pairs therefore have to live until the last
    // round is over.
    const ChildProcess& receiver = *flushing.second;
    const ChildProcess& unsynced = *unflushed.second;
    std::this_thread::sleep_for(500ms);
    int pool = 0;

    // N targets at once; the time until every pool result came and the
    // pools hold the images (`held`), and the receivers' CPU seconds.
    const auto distribute = [&](const std::vector<unsigned short>& ports, bool confirm,
                                const std::function<bool()>& held, Figures& f,
                                const std::function<double()>& receiver_cpu) {
        // An empty function means that the caller works out the CPU itself, as it does for socat,
        // whose processes can be charged only once they have ended.
        const double cpu_before = receiver_cpu ? receiver_cpu() : 0;
        // The clock starts before the requests are sent and stops once the pool holds the images,
        // so these rates include the broker and the receiver's writing. They are not comparable
        // with those of stream_mode, which time from accept to end of stream.
        const auto began = Clock::now();
        for (const unsigned short p : ports) {
            dispatcher.send(request(
                "image-distribute", uuid_of(next_id()),
                target_params(job, "pool-" + std::to_string(++pool), p, std::nullopt, confirm)));
        }
        // One result is expected for each target, in whatever order they arrive. The first event
        // that names a pool without being done ends the run, as a round with a lost stream would
        // give a rate for bytes that did not arrive.
        for (std::size_t done = 0; done < ports.size();) {
            const auto m = dispatcher.until("\"pool\":\"pool-", 600s);
            if (!m || m->body.find("\"state\":\"done\"") == std::string::npos) {
                throw std::runtime_error("a stream failed: " + (m ? m->body : "no event"));
            }
            ++done;
        }
        while (!held()) std::this_thread::sleep_for(2ms);
        // `held` is asked again every 2 ms, so the span may be longer than the truth by about that
        // much.
        const double span = std::chrono::duration<double>(Clock::now() - began).count();
        const double total = static_cast<double>(bytes) * static_cast<double>(ports.size());
        f.rate.push_back(total / span / 1e6);
        if (receiver_cpu) f.cpu.push_back((receiver_cpu() - cpu_before) / (total / kGiB));
    };
    const auto cpu_of = [](const ChildProcess& p) -> std::function<double()> {
        return [&p] {
            return stats_of(p.pid()).cpu_s;
        };
    };

    std::map<int, std::map<std::string, Figures>> figures;
    std::vector<std::string> variants{"confirmed to qp-receive", "plain to qp-receive",
                                      "plain to qp-receive --no-fsync", "plain to socat"};
    std::mt19937 shuffler(std::random_device{}());
    for (int r = 0; r < rounds; ++r) {
        for (const int n : counts) {
            std::ranges::shuffle(variants, shuffler);
            for (const auto& variant : variants) {
                auto& f = figures[n][variant];
                // Each from a clean slate: no image of the variant before
                // it left for the disk to write back while this one runs.
                for (const auto& e : fs::directory_iterator(images)) fs::remove(e.path());
                ::sync();
                if (variant != "plain to socat") {
                    const bool flushed = !variant.ends_with("--no-fsync");
                    const fs::path its_logs = logs / (flushed ? "fsync" : "no-fsync");
                    // Counted before anything is sent, since the log still holds the lines of
                    // earlier rounds. With 8 lines there and 4 streams to come, the pool is taken
                    // to hold the images at 12.
                    const std::size_t before = confirmed_lines(its_logs);
                    distribute(
                        std::vector<unsigned short>(static_cast<std::size_t>(n),
                                                    flushed ? port : unsynced_port),
                        variant.starts_with("confirmed"),
                        [&] { return confirmed_lines(its_logs) >= before + n; }, f,
                        cpu_of(flushed ? receiver : unsynced));
                    continue;
                }
                std::vector<unsigned short> ports;
                std::vector<std::unique_ptr<Spawned>> socats;
                for (int i = 0; i < n; ++i) {
                    // A port of its own: a second socat on one would exit.
                    auto its = quarn::test::free_port();
                    while (std::ranges::find(ports, its) != ports.end()) {
                        its = quarn::test::free_port();
                    }
                    ports.push_back(its);
                    const auto out = images / ("socat-" + std::to_string(i));
                    // Without a fork option socat serves one connection, copies it in one
                    // direction into its file and exits. Its exit therefore marks the file as
                    // written, and its CPU time is that of one stream.
                    socats.push_back(std::make_unique<Spawned>(std::vector<std::string>{
                        "socat", "-u", "TCP-LISTEN:" + std::to_string(ports.back()) + ",reuseaddr",
                        "OPEN:" + out.string() + ",creat,trunc"}));
                }
                // A stream sent to a port where nothing listens yet would be refused, so the round
                // starts after each socat has its listener up. The ten seconds are counted afresh
                // for each port.
                for (const auto p : ports) {
                    const auto until = Clock::now() + 10s;
                    while (!listening(p)) {
                        if (Clock::now() > until) {
                            throw std::runtime_error("socat did not listen on port " +
                                                     std::to_string(p));
                        }
                        std::this_thread::sleep_for(5ms);
                    }
                }
                double cpu = 0;
                bool ended = true;
                distribute(ports, false,
                           [&] {
                               // This runs once, after the pool results have arrived, and answers
                               // true at once because the waiting happens inside it. It must not
                               // be asked twice, as a Spawned can be waited for a single time.
                               for (auto& s : socats) {
                                   const auto used = s->wait();
                                   // A failure is noted and the loop goes on, so the other
                                   // processes are still reaped and their CPU time read. The error
                                   // is raised after distribute has returned.
                                   ended = ended && used;
                                   cpu += used.value_or(0);
                               }
                               return true;
                           },
                           f, {});
                if (!ended) throw std::runtime_error("socat failed");
                // distribute got no CPU function for this variant and recorded only the rate.
                // Adding the figure here keeps both vectors at one entry per round.
                f.cpu.push_back(cpu / (static_cast<double>(bytes) * n / kGiB));
            }
        }
    }
    finish_job(dispatcher, job);
    std::printf(
        "confirmed streams, %llu MiB to qp-receive --dir (one process, --max 64; with its "
        "default fsync and with --no-fsync) and to socat -u TCP-LISTEN OPEN:file (one process "
        "per stream, no fsync), spool and pool in %s, %d rounds (median and range); the time "
        "runs until the pool holds every image; CPU is the receivers'\n\n",
        static_cast<unsigned long long>(size_mib), dir.path().parent_path().c_str(), rounds);
    std::printf("| N | variant | MB/s | receiver CPU s/GiB |\n|---|---|---|---|\n");
    for (const auto& [n, by] : figures) {
        for (const auto& [name, f] : by) {
            std::printf("| %d ", n);
            print_row(name, f);
        }
    }
    std::printf("\n");
    for (const auto& [n, by] : figures) {
        std::printf("confirm N=%d / plain to qp-receive: %.2fx throughput\n", n,
                    ratio(by.at("confirmed to qp-receive"), by.at("plain to qp-receive")));
        std::printf("qp-receive --no-fsync N=%d / socat: %.2fx throughput, %.2fx CPU per GiB\n", n,
                    ratio(by.at("plain to qp-receive --no-fsync"), by.at("plain to socat")),
                    ratio(by.at("plain to qp-receive --no-fsync"), by.at("plain to socat"), true));
        std::printf("qp-receive with fsync N=%d / socat: %.2fx throughput\n", n,
                    ratio(by.at("plain to qp-receive"), by.at("plain to socat")));
    }
    return 0;
}

// COUNT round trips, one at a time; requests per second.
double round_trips(Dispatcher& d, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string id = uuid_of(next_id());
        d.send(request("image-distribute-status", id, ""));
        // The id is new for each request, so a late answer to an earlier one cannot be mistaken
        // for this one's. It is found in the correlation id or in the body, which lets the same
        // loop serve the daemon and the relay.
        if (!d.until(id, 10s)) throw std::runtime_error("no answer to status request " + id);
    }
    // With one request under way at a time the rate is the inverse of the mean round trip: 500 in
    // 0.25 s are 2000 per second, or 0.5 ms each.
    return count / Seconds(Clock::now() - start).count();
}

int status_mode(int count, int rounds) {
    auto& node = RabbitNode::shared();
    TempDir dir;
    // Quiet per request, but the consumer's line tells the daemon is up.
    Daemon daemon(node, dir.path(), {{"LOG_FILTER", "warn,quarn_pellofin::amqp::consumer=info"}});
    Dispatcher to_daemon(node);
    // The same build with every request acknowledged after its confirmed
    // response, on a queue pair of its own.
    TempDir alo_dir;
    for (const char* queue : {"bench-alo-in", "bench-alo-out"}) {
        // This daemon is started before its dispatcher, which would otherwise declare the pair, so
        // the queues are made here first.
        if (!node.declare_queue(queue)) throw std::runtime_error("cannot declare a queue");
    }
    Daemon at_least_once(node, alo_dir.path(),
                         {{"LOG_FILTER", "warn,quarn_pellofin::amqp::consumer=info"},
                          {"AMQP_DELIVERY", "at-least-once"},
                          {"DISPATCH_QUEUE", "bench-alo-in"},
                          {"EVENT_QUEUE", "bench-alo-out"}});
    Dispatcher to_alo(node, "bench-alo-in", "bench-alo-out");
    // The relay declares its request queue itself, and the dispatcher on the next line declares
    // the reply queue. No request can be sent in between, so the relay does not answer into a
    // queue that is missing.
    const Relay relay(node, "bench-relay-in", "bench-relay-out");
    Dispatcher to_relay(node, "bench-relay-in", "bench-relay-out");
    // The results of these 300 round trips are dropped, so connections and code paths used for the
    // first time do not weigh on the first round.
    round_trips(to_daemon, 100);  // warm-up
    round_trips(to_alo, 100);
    round_trips(to_relay, 100);
    Figures daemon_rate, alo_rate, relay_rate;
    // Each pair ties a dispatcher to the figures it fills. Shuffling moves the pairs of pointers,
    // so a rate lands with the right responder in whatever order they run.
    std::vector<std::pair<Dispatcher*, Figures*>> order{
        {&to_daemon, &daemon_rate}, {&to_alo, &alo_rate}, {&to_relay, &relay_rate}};
    std::mt19937 shuffler(std::random_device{}());
    for (int r = 0; r < rounds; ++r) {
        std::ranges::shuffle(order, shuffler);
        for (auto [to, figures] : order) figures->rate.push_back(round_trips(*to, count));
    }
    std::printf("status round trips, %d one at a time, %d rounds (median and range)\n\n", count,
                rounds);
    std::printf("| responder | round trips/s |\n|---|---|\n");
    std::printf(
        "| daemon | %s |\n| daemon, AMQP_DELIVERY=at-least-once | %s |\n| plain librabbitmq "
        "relay | %s |\n",
        show(spread_of(daemon_rate.rate)).c_str(), show(spread_of(alo_rate.rate)).c_str(),
        show(spread_of(relay_rate.rate)).c_str());
    std::printf("\nstatus round trips / plain relay: %.2fx\n", ratio(daemon_rate, relay_rate));
    std::printf("status round trips at-least-once / default: %.2fx\n",
                ratio(alo_rate, daemon_rate));
    return 0;
}

// Clients polling GET /jobs in a loop, each on a thread of its own, until
// stopped; the pages they read.
class JobsPagePollers {
  public:
    JobsPagePollers(unsigned short port, int clients) {
        for (int i = 0; i < clients; ++i) {
            threads_.emplace_back([this, port] {
                const std::string ask = "GET /jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                std::vector<char> buffer(1 << 16);
                while (!stop_.load()) {
                    // Each page is asked for on a new connection, so the daemon pays for an accept
                    // and a close with every one.
                    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    const sockaddr_in at = quarn::test::loopback(port);
                    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) > 0) {
                        std::size_t got = 0;
                        // The page is read until the server closes the connection, and its length
                        // header is not looked at. This relies on the server closing after its
                        // answer; on a connection held open the thread would stay in recv.
                        for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
                            got += static_cast<std::size_t>(n);
                        }
                        // A connection that brought no bytes is not counted, so refused or dropped
                        // requests do not raise the pages per second.
                        if (got > 0) ++pages_;
                    }
                    ::close(fd);
                }
            });
        }
    }
    ~JobsPagePollers() {
        // A thread looks at the flag between pages, so the join waits for the page under way.
        // After it no polling is left to disturb the next stream.
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    long pages() const { return pages_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> pages_{0};
    std::vector<std::thread> threads_;
};

// One stream's seconds while CLIENTS poll a page of JOBS registered jobs,
// and without them, in interleaved rounds; an earlier build beside it
// (QP_BENCH_SERVICE_BEFORE) in the same rounds.
int jobs_page_mode(int jobs, std::uint64_t size_mib, int rounds, int clients) {
    auto& node = RabbitNode::shared();
    TempDir dir;
    fs::create_directories(dir / "www");
    const std::uint64_t bytes = size_mib << 20;
    make_image(dir / "www" / "image.zfs", bytes);
    // The registered jobs use an image of 1 KiB, so thousands of them fill the page while costing
    // little disk and little time to download.
    make_image(dir / "www" / "tiny.zfs", 1024);
    Nginx web(dir / "www");
    const std::string url = web.url(false, "image.zfs");
    const std::string sha = sha256_file(dir / "www" / "image.zfs");
    const std::string tiny_url = web.url(false, "tiny.zfs");
    const std::string tiny_sha = sha256_file(dir / "www" / "tiny.zfs");
    struct Variant {
        Variant(const RabbitNode& n, const fs::path& home, const std::string& suffix,
                const std::string& binary)
            : port(quarn::test::free_port()),
              dispatcher(n, "dispatch" + suffix, "event" + suffix),
              daemon(n, home,
                     {{"DISPATCH_QUEUE", "dispatch" + suffix},
                      {"EVENT_QUEUE", "event" + suffix},
                      {"METRICS_LISTEN", "127.0.0.1:" + std::to_string(port)},
                      {"LOG_FILTER", "warn,quarn_pellofin::amqp::consumer=info"}},
                     binary) {}
        // The port is chosen first because the daemon's settings name it, and the dispatcher comes
        // before the daemon because it declares the queues. As these are members, their order here
        // decides this, not the initialiser list.
        unsigned short port;
        Dispatcher dispatcher;
        Daemon daemon;
        std::string job = uuid_of(next_id());
        // Both hold seconds per stream in `rate`, without and with the polling.
        Figures quiet, polled;
        std::vector<double> pages;
    };
    std::map<std::string, std::unique_ptr<Variant>> variants;
    fs::create_directories(dir / "now");
    variants["daemon"] = std::make_unique<Variant>(node, dir / "now", "", "");
    if (const char* binary = std::getenv("QP_BENCH_SERVICE_BEFORE")) {
        fs::create_directories(dir / "before");
        variants["daemon before"] =
            std::make_unique<Variant>(node, dir / "before", "-before", binary);
    }
    for (auto& [name, v] : variants) {
        // At most 250 downloads are asked for at a time: 600 jobs go as 250, 250 and 100. They are
        // not finished afterwards, since it is as registered jobs that they make up the page being
        // polled.
        for (int done = 0; done < jobs; done += 250) {
            fetch_all_until_ready(v->dispatcher, std::min(250, jobs - done), tiny_url, tiny_sha,
                                  1024);
        }
        if (!fetch_until_ready(v->dispatcher, v->job, url, sha, bytes)) {
            throw std::runtime_error("the image did not become ready");
        }
    }
    DiscardReceiver receiver;
    int pool = 0;
    const auto stream_once = [&](Variant& v) {
        receiver.reset();
        v.dispatcher.send(
            request("image-distribute", uuid_of(next_id()),
                    target_params(v.job, "pool-" + std::to_string(++pool), receiver.port())));
        const auto span = receiver.wait(1, 600s);
        if (!span) throw std::runtime_error("the stream did not end");
        // The result is a duration, not a rate, so in the ratios printed at the end a value above
        // 1 means that polling slowed the stream.
        return span->count();
    };
    std::vector<std::string> order;
    for (const auto& [name, v] : variants) order.push_back(name);
    std::mt19937 shuffler(std::random_device{}());
    for (int r = 0; r < rounds; ++r) {
        std::ranges::shuffle(order, shuffler);
        for (const auto& name : order) {
            Variant& v = *variants[name];
            // The quiet stream runs before the pollers exist. They are local to this pass of the
            // loop, so they are stopped and joined before the next daemon has its turn.
            v.quiet.rate.push_back(stream_once(v));
            const JobsPagePollers pollers(v.port, clients);
            std::this_thread::sleep_for(500ms);  // the polling under way first
            // Pages are counted over the polled stream alone. The half second of lead has its
            // pages subtracted and its time left out, so it does not shift the rate.
            const long pages_before = pollers.pages();
            const auto began = Clock::now();
            v.polled.rate.push_back(stream_once(v));
            v.pages.push_back(static_cast<double>(pollers.pages() - pages_before) /
                              Seconds(Clock::now() - began).count());
        }
    }
    std::printf(
        "one %llu MiB stream with %d jobs registered, quiet and with %d clients polling "
        "GET /jobs, %d rounds (median and range)\n\n",
        static_cast<unsigned long long>(size_mib), jobs, clients, rounds);
    std::printf(
        "| daemon | stream s, quiet | stream s, polled | pages/s served |\n|---|---|---|---|\n");
    for (const auto& [name, v] : variants) {
        std::printf("| %s | %s | %s | %s |\n", name.c_str(),
                    show(spread_of(v->quiet.rate), 3).c_str(),
                    show(spread_of(v->polled.rate), 3).c_str(), show(spread_of(v->pages)).c_str());
    }
    for (const auto& [name, v] : variants) {
        std::printf("\njobs page: %s stream polled / quiet: %.2fx\n", name.c_str(),
                    spread_of(v->polled.rate).median / spread_of(v->quiet.rate).median);
    }
    return 0;
}

// N processes of the two-thread C reference at once: what the machine and
// its disk give to N independent downloads.
Timed parallel_references(int n, const std::string& url, const fs::path& dir) {
    std::vector<pid_t> pids;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        // Each process writes a file of its own, as the daemon's jobs do, and the number in the
        // name is used again below to remove it.
        const std::string out = (dir / ("ref-" + std::to_string(i))).string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);  // it prints its digest
            ::dup2(null, 1);
            ::execl(bench_bin("fetch_reference").c_str(), "fetch_reference", url.c_str(),
                    out.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pids.push_back(pid);
    }
    Timed t{0, {}, 0};
    // The processes are waited for in the order they were started. That does not change the wall
    // time, which is read after the last of them has been reaped, whichever one that was.
    for (const pid_t pid : pids) {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        // One failure marks the whole batch as failed, yet the loop carries on so that the others
        // are reaped as well.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) t.status = 1;
        t.cpu_s += cpu_seconds(usage);
    }
    t.wall = Clock::now() - start;
    for (int i = 0; i < n; ++i) fs::remove(dir / ("ref-" + std::to_string(i)));
    return t;
}

int many_mode(std::uint64_t size_mib, int rounds, const std::vector<int>& counts) {
    auto& node = RabbitNode::shared();
    TempDir dir;
    const std::uint64_t bytes = size_mib << 20;
    const std::string sha = serve_image(dir.path(), bytes);
    // One worker process would serve 64 connections from one core, and be
    // what bounds them all.
    Nginx web(dir / "www", 4);
    const std::string url = web.url(false, "image.zfs");
    // Each daemon stays up through every round, as a service does, and an
    // earlier build beside it has a queue pair of its own.
    struct Served {
        Served(const RabbitNode& n, const fs::path& home, const std::string& suffix,
               const std::string& binary)
            : dispatcher(n, "dispatch" + suffix, "event" + suffix),
              daemon(n, home,
                     {{"DISPATCH_QUEUE", "dispatch" + suffix}, {"EVENT_QUEUE", "event" + suffix}},
                     binary) {}
        // Declared before the daemon, so that its constructor has made the queue pair by the time
        // the service starts to consume.
        Dispatcher dispatcher;
        Daemon daemon;
    };
    const char* before = std::getenv("QP_BENCH_SERVICE_BEFORE");
    fs::create_directories(dir / "now");
    Served current(node, dir / "now", "", "");
    std::optional<Served> earlier_build;
    if (before != nullptr) {
        fs::create_directories(dir / "before");
        earlier_build.emplace(node, dir / "before", "-before", before);
    }
    run_timed({"curl", "-s", "-o", "/dev/null", url});
    struct Measured {
        Figures figures;
        std::vector<double> threads;
    };
    std::map<int, Measured> now, earlier;
    std::map<int, Figures> references;
    const auto through_daemon = [&](Served& served, int n, Measured& m) {
        ::sync();
        // The daemon stays up through the rounds, so its CPU time is taken as a difference. The
        // sync above keeps the writes left by the reference, or by the other daemon, from being
        // charged to this batch.
        const ProcessStats start_stats = served.daemon.stats();
        Sampler sampler(served.daemon.pid());
        const auto start = Clock::now();
        // The time runs from the first request to the last ready event, beside the first fork to
        // the last exit for the C processes. With 64 images of 128 MiB ready after 10 s, 8 GiB
        // make 859 MB/s.
        const auto jobs = fetch_all_until_ready(served.dispatcher, n, url, sha, bytes);
        const Seconds took = Clock::now() - start;
        sampler.stop();
        m.figures.rate.push_back(static_cast<double>(bytes) * n / took.count() / 1e6);
        m.figures.cpu.push_back((served.daemon.stats().cpu_s - start_stats.cpu_s) /
                                (static_cast<double>(bytes) * n / kGiB));
        // This is the whole resident memory at its peak, in MiB. Unlike in stream_mode, the
        // resting figure is not subtracted.
        m.figures.extra.push_back(static_cast<double>(sampler.peak_rss()) / 1024);
        m.threads.push_back(sampler.peak_threads());
        // The jobs are finished outside the measured time, and before the next count begins, so
        // their files do not pile up in the spool from round to round.
        for (const auto& job : jobs) finish_job(served.dispatcher, job);
    };
    for (int r = 0; r < rounds; ++r) {
        for (const int n : counts) {
            ::sync();
            const Timed ref = parallel_references(n, url, dir.path());
            if (ref.status != 0) throw std::runtime_error("a C reference failed");
            references[n].rate.push_back(static_cast<double>(bytes) * n / ref.wall.count() / 1e6);
            references[n].cpu.push_back(ref.cpu_s / (static_cast<double>(bytes) * n / kGiB));
            through_daemon(current, n, now[n]);
            if (earlier_build) through_daemon(*earlier_build, n, earlier[n]);
        }
    }
    std::printf(
        "%llu MiB downloads at once into the spool, %d rounds (median and range); beside "
        "them as many processes of the two-thread C reference\n\n",
        static_cast<unsigned long long>(size_mib), rounds);
    std::printf(
        "| downloads at once | daemon MB/s | daemon CPU s/GiB | peak RSS MiB | peak threads "
        "| C processes MB/s | C CPU s/GiB |\n|---|---|---|---|---|---|---|\n");
    const auto row = [&](const std::string& label, int n, const Measured& m) {
        const Figures& f = m.figures;
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", label.c_str(),
                    show(spread_of(f.rate)).c_str(), show(spread_of(f.cpu), 2).c_str(),
                    show(spread_of(f.extra), 1).c_str(), show(spread_of(m.threads)).c_str(),
                    show(spread_of(references[n].rate)).c_str(),
                    show(spread_of(references[n].cpu), 2).c_str());
    };
    for (const auto& [n, m] : now) {
        row(std::to_string(n), n, m);
        if (earlier.contains(n)) row(std::to_string(n) + ", daemon before", n, earlier[n]);
    }
    // This ratio needs both counts among those asked for, as they are by default. With other
    // counts the line is left out, because operator[] would otherwise supply empty figures.
    if (now.contains(4) && now.contains(64)) {
        std::printf("\nmany downloads: aggregate at 64 / at 4: %.2fx (C processes: %.2fx)\n",
                    ratio(now[64].figures, now[4].figures), ratio(references[64], references[4]));
    }
    // Where the disk bounds them all, the ratio above falls as the daemon
    // gets faster at 4; beside the C processes at 64 it does not.
    if (now.contains(64)) {
        std::printf("many downloads: aggregate at 64 / C processes at 64: %.2fx\n",
                    ratio(now[64].figures, references[64]));
    }
    if (earlier.contains(64)) {
        std::printf("many downloads: daemon before at 64 / C processes at 64: %.2fx\n",
                    ratio(earlier[64].figures, references[64]));
    }
    return 0;
}

// With SPOOL_SHARE=1: how long `n` jobs for one image take to be ready,
// beside one job alone, in shuffled interleaved rounds on one daemon.
int share_mode(std::uint64_t size_mib, int rounds, int n) {
    auto& node = RabbitNode::shared();
    TempDir dir;
    const std::uint64_t bytes = size_mib << 20;
    const std::string sha = serve_image(dir.path(), bytes);
    Nginx web(dir / "www");
    const std::string url = web.url(false, "image.zfs");
    Daemon daemon(node, dir.path(), {{"SPOOL_SHARE", "1"}});
    Dispatcher dispatcher(node);
    run_timed({"curl", "-s", "-o", "/dev/null", url});  // into the page cache
    std::map<int, std::vector<double>> seconds, cpu;
    std::vector<int> order{1, n};
    std::mt19937 shuffler(std::random_device{}());
    for (int r = 0; r < rounds; ++r) {
        std::ranges::shuffle(order, shuffler);
        for (const int jobs_at_once : order) {
            ::sync();
            const ProcessStats before = daemon.stats();
            const auto start = Clock::now();
            const auto jobs = fetch_all_until_ready(dispatcher, jobs_at_once, url, sha, bytes);
            // The time is for the whole batch, one job or n, and is not divided by the number of
            // jobs. If a batch shares a single download, its time stays near that of one job and
            // the ratio below near 1.
            seconds[jobs_at_once].push_back(Seconds(Clock::now() - start).count());
            // Plain seconds of CPU, not per GiB: how many bytes are really downloaded for n jobs
            // is the very thing under test.
            cpu[jobs_at_once].push_back(daemon.stats().cpu_s - before.cpu_s);
            for (const auto& job : jobs) finish_job(dispatcher, job);
            // The last job's file goes a moment after its terminal event; a
            // round that began before would find the image ready.
            const auto deadline = Clock::now() + 30s;
            while (!fs::is_empty(daemon.spool()) && Clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    std::printf("SPOOL_SHARE=1, %llu MiB, %d rounds (median and range)\n\n",
                static_cast<unsigned long long>(size_mib), rounds);
    std::printf(
        "| jobs for the image at once | s until all are ready | daemon CPU s |\n|---|---|---|\n");
    for (const int jobs_at_once : {1, n}) {
        std::printf("| %d | %s | %s |\n", jobs_at_once,
                    show(spread_of(seconds[jobs_at_once]), 2).c_str(),
                    show(spread_of(cpu[jobs_at_once]), 2).c_str());
    }
    std::printf("\nshare: %d jobs / one job, time until ready: %.2fx\n", n,
                spread_of(seconds[n]).median / spread_of(seconds[1]).median);
    return 0;
}

// A cache hit beside a download in the same rounds: two images, a budget for
// one. A hit asks for the image kept; a download asks for the other, which
// then is kept in its place (the first one evicted), so each round has one
// of each however the order falls.
int cache_mode(std::uint64_t size_mib, int rounds) {
    auto& node = RabbitNode::shared();
    TempDir dir;
    const std::uint64_t bytes = size_mib << 20;
    fs::create_directories(dir / "www");
    std::array<std::string, 2> sha;
    for (int i = 0; i < 2; ++i) {
        const fs::path image = dir / "www" / ("image-" + std::to_string(i) + ".zfs");
        // make_image starts from the same seed each time, so both files begin as equal copies. The
        // stream is opened for reading and writing because writing alone would empty the file, and
        // the digest has to be taken after the byte is changed.
        make_image(image, bytes);
        // The same bytes but the first: two digests.
        std::fstream(image, std::ios::in | std::ios::out | std::ios::binary).put(char('0' + i));
        sha[i] = sha256_file(image);
    }
    Nginx web(dir / "www");
    const auto url = [&](int i) {
        return web.url(false, "image-" + std::to_string(i) + ".zfs");
    };
    // The budget is one image plus 1 MiB, which leaves no room for a second image as long as the
    // images are larger than 1 MiB. At 1024 MiB it is 1025 MiB against the 2048 that two would
    // need.
    Daemon daemon(node, dir.path(),
                  {{"SPOOL_SHARE", "1"}, {"SPOOL_CACHE_BYTES", std::to_string(bytes + (1 << 20))}});
    Dispatcher dispatcher(node);
    for (int i = 0; i < 2; ++i) run_timed({"curl", "-s", "-o", "/dev/null", url(i)});
    int kept = 0;
    // The first download fills the cache and is not timed. Without it, a cache hit drawn first in
    // the opening round would find nothing kept.
    for (const auto& job : fetch_all_until_ready(dispatcher, 1, url(kept), sha[kept], bytes)) {
        finish_job(dispatcher, job);
    }
    std::map<std::string, std::vector<double>> seconds;
    std::vector<std::string> order{"cache hit", "download"};
    std::mt19937 shuffler(std::random_device{}());
    for (int r = 0; r < rounds; ++r) {
        std::ranges::shuffle(order, shuffler);
        for (const auto& kind : order) {
            // Traced from kept = 0: a hit asks for image 0, then a download asks for image 1 and
            // leaves kept = 1. If the next round starts with the download, it asks for image 0,
            // and the hit after it asks for image 0 as well.
            const int image = kind == "cache hit" ? kept : 1 - kept;
            ::sync();
            const auto start = Clock::now();
            const auto jobs = fetch_all_until_ready(dispatcher, 1, url(image), sha[image], bytes);
            seconds[kind].push_back(Seconds(Clock::now() - start).count());
            for (const auto& job : jobs) finish_job(dispatcher, job);
            kept = image;
            // The image is kept a moment after the terminal event.
            const auto deadline = Clock::now() + 30s;
            const auto files = [&] {
                return std::distance(fs::directory_iterator(daemon.spool()),
                                     fs::directory_iterator());
            };
            // After a download the spool may hold both images until the old one is evicted, so the
            // next fetch waits for a single file. When the 30 s run out, the round goes on
            // regardless.
            while (files() != 1 && Clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    std::printf("SPOOL_CACHE_BYTES for one image of %llu MiB, %d rounds (median and range)\n\n",
                static_cast<unsigned long long>(size_mib), rounds);
    std::printf("| fetch | ms until ready |\n|---|---|\n");
    for (const auto& kind : {"cache hit", "download"}) {
        std::vector<double> ms;
        for (double x : seconds[kind]) ms.push_back(x * 1000);
        std::printf("| %s | %s |\n", kind, show(spread_of(ms), 1).c_str());
    }
    std::printf("\ncache: hit %.1f ms until ready, download %.1f ms (%.3fx)\n",
                spread_of(seconds["cache hit"]).median * 1000,
                spread_of(seconds["download"]).median * 1000,
                spread_of(seconds["cache hit"]).median / spread_of(seconds["download"]).median);
    return 0;
}

int idle_mode(int rounds) {
    auto& node = RabbitNode::shared();
    std::vector<double> to_consuming, rss, threads;
    for (int r = 0; r < rounds; ++r) {
        // A new directory for each start, so that no round finds the spool or the logs of the one
        // before. It is declared before the daemon and therefore removed after the daemon has
        // stopped.
        TempDir dir;
        Daemon daemon(node, dir.path());
        to_consuming.push_back(static_cast<double>(daemon.time_to_consuming().count()));
        // The start time is already known at this point. The second of rest is for the memory and
        // thread figures, which are meant to show the daemon after its start-up work.
        std::this_thread::sleep_for(1s);
        const ProcessStats s = daemon.stats();
        rss.push_back(static_cast<double>(s.rss_kib) / 1024);
        threads.push_back(s.threads);
    }
    std::printf("idle daemon, %d starts (median and range)\n\n", rounds);
    std::printf("| measure | value |\n|---|---|\n");
    std::printf("| exec to consuming, ms | %s |\n", show(spread_of(to_consuming)).c_str());
    std::printf("| RSS at rest, MiB | %s |\n", show(spread_of(rss), 1).c_str());
    std::printf("| threads at rest | %s |\n", show(spread_of(threads)).c_str());
    std::printf("\nidle: %.0f ms to consuming, %.1f MiB RSS, %.0f threads\n",
                spread_of(to_consuming).median, spread_of(rss).median, spread_of(threads).median);
    return 0;
}

std::vector<int> counts_from(int argc, char** argv, int first) {
    std::vector<int> counts;
    // `first` is the index in argv where the list begins, after the mode, the size and the rounds.
    // With nothing there the result is empty, and main puts in the default counts of the mode.
    for (int i = first; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const auto arg = [&](int i, long fallback) {
        // The index is that of argv, so 2 is the first argument after the mode. An argument left
        // out gives the fallback, and "fetch" alone therefore means 1024 MiB, 5 rounds and plain
        // HTTP.
        return argc > i ? std::atol(argv[i]) : fallback;
    };
    try {
        if (mode == "fetch") {
            return fetch_mode(static_cast<std::uint64_t>(arg(2, 1024)), static_cast<int>(arg(3, 5)),
                              argc > 4 && std::string(argv[4]) == "https");
        }
        if (mode == "stream") {
            auto counts = counts_from(argc, argv, 4);
            if (counts.empty()) counts = {1, 4, 16};
            return stream_mode(static_cast<std::uint64_t>(arg(2, 1024)),
                               static_cast<int>(arg(3, 5)), counts);
        }
        if (mode == "status")
            return status_mode(static_cast<int>(arg(2, 500)), static_cast<int>(arg(3, 5)));
        if (mode == "many") {
            auto counts = counts_from(argc, argv, 4);
            if (counts.empty()) counts = {1, 4, 16, 64};
            return many_mode(static_cast<std::uint64_t>(arg(2, 128)), static_cast<int>(arg(3, 2)),
                             counts);
        }
        if (mode == "idle") return idle_mode(static_cast<int>(arg(2, 5)));
        if (mode == "jobspage") {
            return jobs_page_mode(static_cast<int>(arg(2, 10000)),
                                  static_cast<std::uint64_t>(arg(3, 256)),
                                  static_cast<int>(arg(4, 5)), static_cast<int>(arg(5, 16)));
        }
        if (mode == "confirm") {
            auto counts = counts_from(argc, argv, 4);
            if (counts.empty()) counts = {1, 4, 16};
            return confirm_mode(static_cast<std::uint64_t>(arg(2, 1024)),
                                static_cast<int>(arg(3, 5)), counts);
        }
        if (mode == "cache") {
            return cache_mode(static_cast<std::uint64_t>(arg(2, 1024)),
                              static_cast<int>(arg(3, 5)));
        }
        if (mode == "share") {
            return share_mode(static_cast<std::uint64_t>(arg(2, 1024)), static_cast<int>(arg(3, 5)),
                              static_cast<int>(arg(4, 10)));
        }
    } catch (const std::exception& e) {
        // By the time this runs, the exception has destroyed the mode's locals, so the daemons and
        // nginx have been told to stop. The exit status is 1 for a failed run and 2 for a mode
        // that is not known, which lets a script tell them apart.
        std::fprintf(stderr, "daemon_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: daemon_bench fetch|stream|status|many|share|cache|idle|jobspage|confirm "
                 "... (see the "
                 "source)\n");
    return 2;
}
