/*
 * Runs the service under test and plays the parts around it: clients on the broker, receivers on
 * loopback, and meters that read a process from outside. Daemon's constructor returns once the
 * service has logged that it consumes, so a benchmark can send and time at once. Dispatcher and
 * Relay use blocking librabbitmq connections, while DiscardReceiver takes streams on threads of
 * its own and keeps their times under one mutex; its reset must come before the streams to be
 * counted, its wait after. The rounds' figures end in spread_of and show, as a median with its
 * range.
 */
#include "bench_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "quarn_rabbitmq/amqp_c.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <stdexcept>

#include "json_log.hpp"
#include "relay_step.hpp"

extern char** environ;

namespace quarn::bench {

namespace {

// The name is matched with its colon at the start of the line, so a longer name with the same
// beginning does not match. stol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives
// 5120. A process that is gone, or a field not listed, gives -1.
long status_field(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// "2026-12-16T09:16:18.157396Z" as a system clock time.
std::chrono::system_clock::time_point parse_timestamp(const std::string& ts) {
    std::tm tm{};
    std::istringstream in(ts.substr(0, 19));
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    // timegm reads the fields as UTC, as the Z asks; mktime would shift them by the local zone.
    // Index 19 is the dot, so the six digits from index 20 are the microseconds, 157396 in the
    // example.
    const auto seconds = std::chrono::system_clock::from_time_t(timegm(&tm));
    return seconds + std::chrono::microseconds(std::stol(ts.substr(20, 6)));
}

amqp_connection_state_t open_connection(const test::RabbitNode& node) {
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (amqp_socket_open(socket, "127.0.0.1", node.port()) != AMQP_STATUS_OK) {
        throw std::runtime_error("bench: cannot connect to the broker");
    }
    // The second number is the largest frame, 131072 bytes. The third turns heartbeats off:
    // librabbitmq handles them only inside its own calls, and a connection may stay idle here
    // through long rounds.
    const auto login = amqp_login(conn, "pellofin_vhost", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                  node.user().c_str(), node.password().c_str());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("bench: login failed");
    amqp_channel_open(conn, 1);
    return conn;
}

void close_connection(amqp_connection_state_t conn) {
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
}

void consume(amqp_connection_state_t conn, const std::string& queue) {
    // The queue is declared durable, with the same flags as in Dispatcher's constructor, since a
    // second declaration with other properties would close the channel. Consuming is without
    // acknowledgement: the broker forgets a message once it has delivered it.
    amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, amqp_empty_table);
    amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 1, 0,
                       amqp_empty_table);
    if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) {
        throw std::runtime_error("bench: basic.consume failed");
    }
}

std::string text_of(amqp_bytes_t bytes) {
    return bytes.len == 0 ? std::string()
                          : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

}  // namespace

ProcessStats stats_of(pid_t pid) {
    ProcessStats s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    if (stat.empty()) return s;
    // The command name, in brackets, may itself hold spaces and brackets, so fields are counted
    // from the last ')'. Skipping fields 3 to 13 leaves utime and stime, in clock ticks: with 100
    // ticks a second, 250 and 50 make 3.0 s.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    s.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    s.rss_kib = status_field(pid, "VmRSS");
    s.hwm_kib = status_field(pid, "VmHWM");
    s.threads = static_cast<int>(status_field(pid, "Threads"));
    return s;
}

Daemon::Daemon(const test::RabbitNode& node, const std::filesystem::path& dir,
               const test::ChildProcess::Env& extra, const std::string& binary)
    : dir_(dir) {
    // The wait below searches the whole log directory, so a consuming line left by an earlier
    // daemon in the same home would end it at once.
    std::filesystem::remove_all(dir / "logs");
    auto env = node.service_env(dir, "info");
    for (const auto& [k, v] : extra) env[k] = v;
    if (const char* listen = std::getenv("QP_BENCH_METRICS_LISTEN")) env["METRICS_LISTEN"] = listen;
    // Taken from the system clock because it is set against a timestamp written by another
    // process. The deadline uses the steady clock, which a clock adjustment does not move.
    const auto forked = std::chrono::system_clock::now();
    // Another build of the service (an earlier one, for before-and-after
    // figures) can stand in.
    const char* other = std::getenv("QP_BENCH_SERVICE");
    const std::string program =
        !binary.empty() ? binary : (other != nullptr ? other : QP_SERVICE_BIN);
    process_ =
        std::make_unique<test::ChildProcess>(program, std::vector<std::string>{}, env, dir, dir);
    const auto queue = env.contains("DISPATCH_QUEUE") ? env["DISPATCH_QUEUE"] : "dispatch";
    const std::string consuming = "consuming " + queue + " on vhost pellofin_vhost";
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        for (const auto& r : test::json_log(dir / "logs")) {
            if (r.value("message", "") == consuming) {
                to_consuming_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                    parse_timestamp(r["timestamp"]) - forked);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string last = "no log line";
    for (const auto& r : test::json_log(dir / "logs")) last = r.value("message", "");
    throw std::runtime_error("bench: the service did not start consuming; its last line: " + last);
}

Daemon::~Daemon() {
    process_->signal(SIGTERM);
    process_->wait(std::chrono::seconds(60));
}

struct Dispatcher::State {
    amqp_connection_state_t out = nullptr;
    amqp_connection_state_t in = nullptr;
};

Dispatcher::Dispatcher(const test::RabbitNode& node, const std::string& requests,
                       const std::string& replies)
    : state_(std::make_unique<State>()), requests_(requests) {
    state_->out = open_connection(node);
    state_->in = open_connection(node);
    // Both queues exist before anything uses them: a purge of a missing
    // queue would close the channel.
    for (const std::string& queue : {requests, replies}) {
        amqp_queue_declare(state_->out, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0,
                           amqp_empty_table);
    }
    // Purged before consuming starts, so that events left by an earlier run are not taken for
    // answers to this one.
    amqp_queue_purge(state_->out, 1, amqp_cstring_bytes(replies.c_str()));
    consume(state_->in, replies);
}

Dispatcher::~Dispatcher() {
    close_connection(state_->out);
    close_connection(state_->in);
}

void Dispatcher::send(const std::string& body) {
    amqp_basic_properties_t props{};
    // The empty exchange name is the default exchange, which routes by queue name. No publisher
    // confirm is awaited, so a lost request shows only as an answer that does not come. The body
    // goes as a C string and must hold no NUL byte.
    amqp_basic_publish(state_->out, 1, amqp_empty_bytes, amqp_cstring_bytes(requests_.c_str()), 0,
                       0, &props, amqp_cstring_bytes(body.c_str()));
}

std::optional<Message> Dispatcher::next(std::chrono::milliseconds limit) {
    amqp_envelope_t envelope;
    amqp_maybe_release_buffers(state_->in);
    timeval wait{static_cast<time_t>(limit.count() / 1000),
                 static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    if (amqp_consume_message(state_->in, &envelope, &wait, 0).reply_type != AMQP_RESPONSE_NORMAL) {
        return std::nullopt;
    }
    // Both texts are copied before the envelope is destroyed, which frees the bytes they come
    // from.
    Message m{text_of(envelope.message.body), text_of(envelope.message.properties.correlation_id)};
    amqp_destroy_envelope(&envelope);
    return m;
}

std::optional<Message> Dispatcher::until(const std::string& needle,
                                         std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // The wait is given what is left of the limit, so a run of unrelated messages does not
        // prolong it.
        auto m =
            next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (m && (m->correlation_id == needle || m->body.find(needle) != std::string::npos)) {
            return m;
        }
    }
    return std::nullopt;
}

Relay::Relay(const test::RabbitNode& node, std::string requests, std::string replies) {
    amqp_connection_state_t conn = open_connection(node);
    consume(conn, requests);
    // The connection is consuming before the thread starts, so a failure reaches the constructor's
    // caller. From here on the thread alone uses and closes it, as a librabbitmq connection must
    // not be shared between threads without locking.
    thread_ = std::thread([this, conn, replies = std::move(replies)] {
        while (!stop_.load()) relay_one(conn, replies);
        close_connection(conn);
    });
}

Relay::~Relay() {
    stop_ = true;
    thread_.join();
}

DiscardReceiver::DiscardReceiver(Drain how) : how_(how) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 256) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("bench: receiver cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
        while (!stop_.load()) {
            pollfd p{listener_, POLLIN, 0};
            // The poll ends after 100 ms at the latest, so the thread notices stop_ even when
            // nobody connects.
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                const std::lock_guard lock(mutex_);
                if (!first_accept_) first_accept_ = Clock::now();
            }
            threads_.emplace_back([this, fd] { drain(fd); });
        }
    });
}

DiscardReceiver::~DiscardReceiver() {
    stop_ = true;
    // The acceptor goes first: it is what adds to threads_, so the vector can be walked without a
    // lock once it has ended.
    acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(listener_);
}

void DiscardReceiver::drain(int fd) {
    if (how_ == Drain::Splice) {
        splice_away(fd);
    } else {
        std::vector<char> buffer(256 * 1024);
        while (true) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            bytes_ += static_cast<std::uint64_t>(n);
        }
    }
    ::close(fd);
    // Time and count change under one lock, so when wait sees the wanted count, last_end_ belongs
    // to the stream that brought it there or to a later one.
    const std::lock_guard lock(mutex_);
    last_end_ = Clock::now();
    ++ends_;
}

void DiscardReceiver::splice_away(int fd) {
#if defined(__linux__)
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("bench: no pipe");
    ::fcntl(pipe_ends[1], F_SETPIPE_SZ, 1 << 20);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    while (true) {
        const ssize_t n = ::splice(fd, nullptr, pipe_ends[1], nullptr, 1 << 20, SPLICE_F_MOVE);
        if (n <= 0) break;
        bytes_ += static_cast<std::uint64_t>(n);
        // The pipe is emptied before the next splice into it. This thread serves both ends, so a
        // full pipe would block it with nobody left to drain it.
        for (ssize_t left = n; left > 0;) {
            const ssize_t out =
                ::splice(pipe_ends[0], nullptr, null, nullptr, static_cast<std::size_t>(left), 0);
            if (out <= 0) throw std::runtime_error("bench: splice to /dev/null failed");
            left -= out;
        }
    }
    ::close(null);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
#else
    (void)fd;
    throw std::runtime_error("bench: splicing receivers are Linux's only");
#endif
}

void DiscardReceiver::reset() {
    // Call this between rounds: a stream still open from before would add its end to the new
    // count.
    const std::lock_guard lock(mutex_);
    first_accept_.reset();
    ends_ = 0;
    bytes_ = 0;
}

std::optional<Seconds> DiscardReceiver::wait(std::size_t streams, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        {
            const std::lock_guard lock(mutex_);
            if (ends_ >= streams && first_accept_) return Seconds(last_end_ - *first_accept_);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return std::nullopt;
}

Timed run_timed(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    Timed t;
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return t;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    t.wall = Clock::now() - start;
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    t.cpu_s = cpu_seconds(usage);
    return t;
}

double cpu_seconds(const rusage& usage) {
    const auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Spread spread_of(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // An even count takes the mean of the middle two: 1, 2, 3, 10 gives 2.5.
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

std::string show(const Spread& s, int decimals) {
    char text[96];
    std::snprintf(text, sizeof text, "%.*f (%.*f–%.*f)", decimals, s.median, decimals, s.low,
                  decimals, s.high);
    return text;
}

void make_image(const std::filesystem::path& path, std::uint64_t bytes) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == bytes) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The seed is fixed, so two images of one size hold the same bytes.
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& word : chunk) word = rng();
        const std::uint64_t n = std::min<std::uint64_t>(bytes - done, chunk.size() * 8);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

std::string sha256_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    // The last, short read makes the stream false while gcount still holds its bytes, hence the
    // second test. A file of 2.5 MiB is digested in three passes; the fourth reads nothing and
    // ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

std::string uuid_of(int i) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return text;
}

std::string request(const std::string& method, const std::string& id, const std::string& params) {
    std::string body = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + "\"";
    if (!params.empty()) body += R"(,"params":)" + params;
    return body + "}";
}

}  // namespace quarn::bench
