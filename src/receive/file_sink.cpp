#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "receive/sink.hpp"

namespace quarn::receive {

namespace {

constexpr std::string_view kPartPrefix = "incoming-";
constexpr std::string_view kPartSuffix = ".part";
// Writes of a MiB from many streams at once cost Linux several times the
// system time of 256 KiB writes (page allocation for the page cache), as
// measured with 16 streams into one file system.
constexpr std::size_t kWriteMax = 256 * 1024;

std::string os_error(int error) {
    return std::generic_category().message(error);
}

class FileSink final : public Sink {
  public:
    FileSink(std::filesystem::path dir, std::filesystem::path part, int fd, bool fsync,
             BlockingExecutor blocking)
        : dir_(std::move(dir)),
          part_(std::move(part)),
          fd_(fd),
          fsync_(fsync),
          blocking_(blocking) {}

    ~FileSink() override {
        // Only when neither finish nor abandon ran (a fault): no half image stays.
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(part_.c_str());
        }
    }

    // One trip to the blocking pool for both: a thread's hand-over costs
    // more than the hashing it would let run beside the write.
    asio::awaitable<void> take(std::span<const char> data, Sha256& sha) override {
        auto error =
            co_await run_blocking(blocking_, [this, data, &sha]() -> std::optional<std::string> {
                sha.update(data.data(), data.size());
                if (error_) return error_;
                std::span<const char> left = data;
                while (!left.empty()) {
                    const ssize_t n = ::write(fd_, left.data(), std::min(left.size(), kWriteMax));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) return fmt::format("write {}: {}", part_.string(), os_error(errno));
                    left = left.subspan(static_cast<std::size_t>(n));
                }
                return std::nullopt;
            });
        error_ = std::move(error);
    }

    asio::awaitable<std::expected<void, std::string>> finish(std::string sha256,
                                                             std::uint64_t) override {
        if (error_) {
            co_await abandon();
            co_return std::unexpected(*error_);
        }
        auto kept = co_await run_blocking(blocking_, [this, &sha256] { return keep(sha256); });
        if (!kept) co_await abandon();
        co_return kept;
    }

    asio::awaitable<void> abandon() override {
        if (fd_ < 0) co_return;
        co_await run_blocking(blocking_, [this] {
            ::close(std::exchange(fd_, -1));
            return ::unlink(part_.c_str());
        });
    }

  private:
    // Flushed, readable by the group, under its digest; the directory's
    // entry flushed too, so a confirmed image survives a crash of the host.
    std::expected<void, std::string> keep(const std::string& sha256) {
        if (fsync_ && ::fsync(fd_) != 0) {
            return std::unexpected(fmt::format("fsync {}: {}", part_.string(), os_error(errno)));
        }
        if (::fchmod(fd_, 0640) != 0) {
            return std::unexpected(fmt::format("chmod {}: {}", part_.string(), os_error(errno)));
        }
        const auto final_path = dir_ / sha256;
        if (::rename(part_.c_str(), final_path.c_str()) != 0) {
            return std::unexpected(fmt::format("rename {} to {}: {}", part_.string(),
                                               final_path.string(), os_error(errno)));
        }
        ::close(std::exchange(fd_, -1));
        if (fsync_) {
            const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir_fd >= 0) {
                const int synced = ::fsync(dir_fd);
                const int error = errno;
                ::close(dir_fd);
                if (synced != 0) {
                    return std::unexpected(
                        fmt::format("fsync {}: {}", dir_.string(), os_error(error)));
                }
            }
        }
        return {};
    }

    const std::filesystem::path dir_;
    const std::filesystem::path part_;
    int fd_;
    const bool fsync_;
    BlockingExecutor blocking_;
    std::optional<std::string> error_;
};

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<Sink>, std::string>> open_file_sink(
    std::filesystem::path dir, bool fsync, BlockingExecutor blocking) {
    struct Made {
        std::string name;
        int fd = -1;
    };
    auto made = co_await run_blocking(blocking, [&]() -> std::expected<Made, int> {
        std::string name = (dir / fmt::format("{}XXXXXX{}", kPartPrefix, kPartSuffix)).string();
        const int fd = ::mkostemps(name.data(), static_cast<int>(kPartSuffix.size()), O_CLOEXEC);
        if (fd < 0) return std::unexpected(errno);
        return Made{std::move(name), fd};
    });
    if (!made) {
        co_return std::unexpected(
            fmt::format("create a file in {}: {}", dir.string(), os_error(made.error())));
    }
    co_return std::make_unique<FileSink>(std::move(dir), std::filesystem::path(made->name),
                                         made->fd, fsync, blocking);
}

std::expected<void, std::string> clear_parts(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(kPartPrefix) && name.ends_with(kPartSuffix)) {
            std::error_code ignored;
            std::filesystem::remove(entry.path(), ignored);
        }
    }
    if (ec) return std::unexpected(fmt::format("--dir {}: {}", dir.string(), ec.message()));
    return {};
}

}  // namespace quarn::receive
