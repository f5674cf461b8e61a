#pragma once
// File outputs of the writer thread: one appended file, or one file per UTC
// day with pruning of the oldest.

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quarn_observability/log.hpp"
#include "writer.hpp"

namespace quarn::obs {

/// What log pruning orders files by, in nanoseconds: the birth time where
/// the file system keeps one, else (absent, or negative as FreeBSD reports
/// it then) the modification time.
std::int64_t creation_ns(std::optional<timespec> birth, const timespec& modified);

/// An open, owned file descriptor.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    ~FileHandle();
    int get() const noexcept { return fd_; }

  private:
    int fd_ = -1;
};

/// Opens `path` for appending, creating it (0666 less the umask).
std::expected<FileHandle, std::string> open_append(const std::filesystem::path& path);

class AppendFileSink final : public LineSink {
  public:
    explicit AppendFileSink(FileHandle file) : file_(std::move(file)) {}
    bool write(std::string_view lines) override;

  private:
    FileHandle file_;
};

/// JSON log files named by UTC day; a new one at each midnight, keeping at
/// most `max_files` files ending in "log" (oldest creation time goes first).
class DailyFileSink final : public LineSink {
  public:
    static std::expected<std::unique_ptr<DailyFileSink>, std::string> open(
        std::filesystem::path dir, std::uint64_t max_files, Clock clock, int error_fd);
    bool write(std::string_view lines) override;

  private:
    DailyFileSink(std::filesystem::path dir, std::uint64_t max_files, Clock clock, int error_fd);
    std::expected<void, std::string> start_file(const std::string& name);
    void prune() const;

    std::filesystem::path dir_;
    std::uint64_t max_files_;
    Clock clock_;
    int error_fd_;
    std::string current_name_;
    std::string failed_name_;  // a day whose file could not be opened; not retried
    FileHandle file_;
};

}  // namespace quarn::obs
