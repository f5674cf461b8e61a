#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "quarn_sync/awaitable.hpp"
#include "quarn_sync/cancel_token.hpp"
#include "receive/sink.hpp"

extern char** environ;

// Closing every descriptor above the standard three in the child: FreeBSD
// 13.1 and glibc 2.34 have it. Without it, the receiver marks its sockets
// close-on-exec as it opens them (Asio does not), as its pipes and files are.
#if defined(__FreeBSD__)
#define QP_SPAWN_CLOSEFROM 1
#elif defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
#define QP_SPAWN_CLOSEFROM 1
#endif
#endif
#ifndef QP_SPAWN_CLOSEFROM
#define QP_SPAWN_CLOSEFROM 0
#endif

namespace quarn::receive {

namespace {

using sync::use_tuple;
using namespace asio::experimental::awaitable_operators;
using Descriptor = asio::posix::stream_descriptor;

std::string os_error(int error) {
    return std::generic_category().message(error);
}

// A pipe whose ends close on exec; the end the service keeps does not block.
std::expected<std::array<int, 2>, int> make_pipe(int ours) {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
    ::fcntl(fds[ours], F_SETFL, ::fcntl(fds[ours], F_GETFL) | O_NONBLOCK);
    return fds;
}

// What a spawn needs besides the command, released however it ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child gets the pipes as its standard input and error, nothing else
// of ours, a group of its own (a cut stream kills the whole of it), and
// the signals as a freshly started program has them: ours ignores SIGPIPE
// and SIGHUP, which exec would pass on.
std::expected<pid_t, int> spawn(const std::vector<std::string>& command, int in, int err) {
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, in, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, err, STDERR_FILENO);
#if QP_SPAWN_CLOSEFROM
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, signal);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int error =
            ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
        error != 0) {
        return std::unexpected(error);
    }
    return pid;
}

std::string exit_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exited with status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
    return fmt::format("ended with wait status {}", status);
}

// The last line the command wrote on its standard error, kept as it reads.
class LastLine {
  public:
    void take(std::string_view chunk) {
        for (const char c : chunk) {
            if (c == '\n') {
                if (!current_.empty()) last_ = std::exchange(current_, {});
            } else if (current_.size() < kMax) {
                current_ += c;
            }
        }
    }
    std::string line() const { return current_.empty() ? last_ : current_; }

  private:
    static constexpr std::size_t kMax = 512;
    std::string current_;
    std::string last_;
};

// The command's standard error, read all along so that it never blocks
// on a full pipe; shared with the reading task, which may outlive the sink.
struct ErrorWatch {
    explicit ErrorWatch(Descriptor d) : pipe(std::move(d)) {}
    Descriptor pipe;
    LastLine last;
    sync::CancelToken closed;
};

asio::awaitable<void> watch_errors(std::shared_ptr<ErrorWatch> watch) {
    std::array<char, 4096> chunk;
    while (true) {
        auto [ec, n] = co_await watch->pipe.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) break;
        watch->last.take({chunk.data(), n});
    }
    watch->closed.cancel();
}

class CommandSink final : public Sink {
  public:
    CommandSink(std::string program, pid_t pid, Descriptor in, Descriptor err,
                BlockingExecutor blocking)
        : program_(std::move(program)),
          pid_(pid),
          in_(std::move(in)),
          errors_(std::make_shared<ErrorWatch>(std::move(err))),
          blocking_(blocking) {
        asio::co_spawn(errors_->pipe.get_executor(), watch_errors(errors_), asio::detached);
    }

    ~CommandSink() override {
        // Only when neither finish nor abandon ran (a fault).
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void interrupt() override {
        boost::system::error_code ignored;
        in_.cancel(ignored);
    }

    // The pipe takes the block while the pool's thread hashes it.
    asio::awaitable<void> take(std::span<const char> data, Sha256& sha) override {
        co_await (hash(data, sha) && write(data));
    }

    asio::awaitable<std::expected<void, std::string>> finish(std::string,
                                                             std::uint64_t bytes) override {
        in_.close();  // the end of the stream, for the command
        const int status = co_await wait();
        const std::string line = co_await last_error_line();
        const auto with_line = [&](std::string text) {
            return line.empty() ? text : fmt::format("{}: {}", text, line);
        };
        if (status != 0) {
            co_return std::unexpected(with_line(fmt::format("{} {}", program_, exit_text(status))));
        }
        if (taken_ != bytes) {
            co_return std::unexpected(with_line(fmt::format(
                "{} exited with status 0 after taking {} of {} bytes", program_, taken_, bytes)));
        }
        co_return std::expected<void, std::string>{};
    }

    asio::awaitable<void> abandon() override {
        if (pid_ <= 0) co_return;
        // Killed before its input ends: an end of input could pass for a whole image.
        ::kill(-pid_, SIGKILL);
        in_.close();
        co_await wait();
    }

  private:
    asio::awaitable<void> hash(std::span<const char> data, Sha256& sha) {
        co_await run_blocking(blocking_, [data, &sha] {
            sha.update(data.data(), data.size());
            return 0;
        });
    }

    asio::awaitable<void> write(std::span<const char> data) {
        if (stopped_reading_) co_return;
        auto [ec, n] =
            co_await asio::async_write(in_, asio::buffer(data.data(), data.size()), use_tuple);
        taken_ += n;
        if (ec) stopped_reading_ = true;
    }

    asio::awaitable<int> wait() {
        const pid_t pid = std::exchange(pid_, 0);
        co_return co_await run_blocking(blocking_, [pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        });
    }

    // A command that left a child holding its standard error has ended all
    // the same: its line is what arrived within a second.
    asio::awaitable<std::string> last_error_line() {
        asio::steady_timer limit(errors_->pipe.get_executor(), std::chrono::seconds(1));
        co_await (errors_->closed.async_wait(use_tuple) || limit.async_wait(use_tuple));
        boost::system::error_code ignored;
        errors_->pipe.close(ignored);
        co_return errors_->last.line();
    }

    const std::string program_;
    pid_t pid_;
    Descriptor in_;
    std::shared_ptr<ErrorWatch> errors_;
    BlockingExecutor blocking_;
    std::uint64_t taken_ = 0;
    bool stopped_reading_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Sink>, std::string> start_command(
    const std::vector<std::string>& command, const asio::any_io_executor& executor,
    BlockingExecutor blocking) {
    auto in = make_pipe(1);
    if (!in) return std::unexpected(fmt::format("pipe: {}", os_error(in.error())));
    auto err = make_pipe(0);
    if (!err) {
        ::close((*in)[0]);
        ::close((*in)[1]);
        return std::unexpected(fmt::format("pipe: {}", os_error(err.error())));
    }
    auto pid = spawn(command, (*in)[0], (*err)[1]);
    ::close((*in)[0]);
    ::close((*err)[1]);
    if (!pid) {
        ::close((*in)[1]);
        ::close((*err)[0]);
        return std::unexpected(fmt::format("run {}: {}", command.front(), os_error(pid.error())));
    }
    return std::make_unique<CommandSink>(command.front(), *pid, Descriptor(executor, (*in)[1]),
                                         Descriptor(executor, (*err)[0]), blocking);
}

}  // namespace quarn::receive
