#pragma once
// The daemon as the benchmarks see it: the release binary on a throwaway
// broker node, a dispatcher that publishes requests and consumes "event",
// discarding pool receivers that time a transfer from first accept to last
// end of stream, and the measures taken from outside the process.

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "rabbitmq_node.hpp"
#include "temp_dir.hpp"

namespace quarn::bench {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

/// CPU seconds, resident and peak memory and threads of a process, read
/// from outside it (Linux /proc; the benchmarks run on the Debian machines).
struct ProcessStats {
    double cpu_s = 0;
    long rss_kib = 0;
    long hwm_kib = 0;
    int threads = 0;
};
ProcessStats stats_of(pid_t pid);

/// The release service against the node, waited for until it consumes.
class Daemon {
  public:
    /// `binary` empty: this build's service, or QP_BENCH_SERVICE's.
    Daemon(const test::RabbitNode& node, const std::filesystem::path& dir,
           const test::ChildProcess::Env& extra = {}, const std::string& binary = {});
    ~Daemon();
    pid_t pid() const { return process_->pid(); }
    ProcessStats stats() const { return stats_of(pid()); }
    /// From fork to the "consuming" line, by the line's own timestamp.
    std::chrono::milliseconds time_to_consuming() const { return to_consuming_; }
    std::filesystem::path spool() const { return dir_ / "spool"; }

  private:
    std::filesystem::path dir_;
    std::unique_ptr<test::ChildProcess> process_;
    std::chrono::milliseconds to_consuming_{0};
};

struct Message {
    std::string body;
    std::string correlation_id;
};

/// The dispatcher: publishes on one connection, consumes a queue on another,
/// so a reply is seen as soon as the broker delivers it.
class Dispatcher {
  public:
    Dispatcher(const test::RabbitNode& node, const std::string& requests = "dispatch",
               const std::string& replies = "event");
    ~Dispatcher();
    void send(const std::string& body);
    std::optional<Message> next(std::chrono::milliseconds limit);
    /// The first message whose correlation id is `needle` or whose body holds
    /// it; others are dropped.
    std::optional<Message> until(const std::string& needle, std::chrono::milliseconds limit);

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::string requests_;
};

/// A plain librabbitmq responder, the baseline for request round trips:
/// consumes `requests` and answers each on a channel of its own on `replies`,
/// as the service does. Runs until destroyed.
class Relay {
  public:
    Relay(const test::RabbitNode& node, std::string requests, std::string replies);
    ~Relay();

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/// Pool receivers on one loopback port: each connection read to its end and
/// discarded; a transfer is timed from its first accept to its last EOF.
/// `Splice` moves the bytes to /dev/null through a pipe, copying none, so
/// that the receivers cost what TCP's receiving side costs and no more.
class DiscardReceiver {
  public:
    enum class Drain { Read, Splice };
    explicit DiscardReceiver(Drain how = Drain::Read);
    ~DiscardReceiver();
    unsigned short port() const { return port_; }
    /// Forgets what was timed so far.
    void reset();
    /// Waits for `streams` ends since the reset; the span, or nullopt.
    std::optional<Seconds> wait(std::size_t streams, std::chrono::seconds limit);
    std::uint64_t bytes() const { return bytes_.load(); }

  private:
    void drain(int fd);
    void splice_away(int fd);
    Drain how_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> bytes_{0};
    std::mutex mutex_;
    std::optional<Clock::time_point> first_accept_;
    Clock::time_point last_end_{};
    std::size_t ends_ = 0;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

/// User and system CPU seconds of a rusage.
double cpu_seconds(const rusage& usage);

/// A command run to its end: wall time and the CPU of it and its children.
struct Timed {
    int status = -1;
    Seconds wall{0};
    double cpu_s = 0;
};
Timed run_timed(const std::vector<std::string>& argv);

/// Median and range of a set of figures.
struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};
Spread spread_of(std::vector<double> values);
std::string show(const Spread& s, int decimals = 0);

/// `bytes` of random data in a file, created once.
void make_image(const std::filesystem::path& path, std::uint64_t bytes);
std::string sha256_file(const std::filesystem::path& path);

std::string uuid_of(int i);
std::string request(const std::string& method, const std::string& id, const std::string& params);

}  // namespace quarn::bench
