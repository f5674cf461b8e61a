/*
 * Log lines go either to one appended file or to a file per UTC day, with the oldest files
 * removed. Opening the daily sink starts the first file, and each later write asks the clock for
 * the day's name and switches files when that name changes. Every switch goes through the same
 * start step, which opens, records the name and then prunes. The sinks keep their descriptor and
 * names without a lock, so calls on one sink must not overlap.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "format.hpp"

namespace quarn::obs {

namespace fs = std::filesystem;

// Closes the descriptor held so far, then takes the other's and leaves -1 there, so one descriptor
// is never closed twice. The self-check keeps a self-move from closing the file it should keep.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<FileHandle, std::string> open_append(const fs::path& path) {
    // A link planted under a log file's name is not followed.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(
            fmt::format("{}: {}", path.string(), std::generic_category().message(errno)));
    }
    return FileHandle(fd);
}

bool AppendFileSink::write(std::string_view lines) {
    return write_all(file_.get(), lines);
}

namespace {

struct LogFile {
    fs::path path;
    std::int64_t created_ns;
};

// Widens the seconds to 64 bits before multiplying, since the product would overflow a 32-bit
// time_t.
std::int64_t to_ns(const timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::int64_t creation_ns(std::optional<timespec> birth, const timespec& modified) {
    // FreeBSD reports -1 seconds where the file system keeps no birth time.
    if (birth && birth->tv_sec >= 0) return to_ns(*birth);
    return to_ns(modified);
}

namespace {

// The birth time where the platform and the file system record one.
std::optional<timespec> birth_time(const fs::path& path, const struct stat& st) {
#if defined(__FreeBSD__) || defined(__APPLE__)
    static_cast<void>(path);
    return st.st_birthtim;
#elif defined(__linux__) && defined(STATX_BTIME)
    static_cast<void>(st);
    struct statx sx {};
    // A successful statx may still lack the birth time, so the returned mask is checked as well.
    // Links are not followed, which matches the lstat in creation_time.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) != 0) {
        return timespec{static_cast<time_t>(sx.stx_btime.tv_sec),
                        static_cast<long>(sx.stx_btime.tv_nsec)};
    }
    return std::nullopt;
#else
    static_cast<void>(path);
    static_cast<void>(st);
    return std::nullopt;
#endif
}

std::optional<std::int64_t> creation_time(const fs::path& path) {
    struct stat st {};
    // Links, directories and files that vanished since the listing yield nullopt, so prune neither
    // counts nor removes them.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
#if defined(__APPLE__)
    const timespec modified = st.st_mtimespec;
#else
    const timespec modified = st.st_mtim;
#endif
    return creation_ns(birth_time(path, st), modified);
}

}  // namespace

DailyFileSink::DailyFileSink(fs::path dir, std::uint64_t max_files, Clock clock, int error_fd)
    : dir_(std::move(dir)), max_files_(max_files), clock_(std::move(clock)), error_fd_(error_fd) {}

std::expected<std::unique_ptr<DailyFileSink>, std::string> DailyFileSink::open(
    fs::path dir, std::uint64_t max_files, Clock clock, int error_fd) {
    std::unique_ptr<DailyFileSink> sink(
        new DailyFileSink(std::move(dir), max_files, std::move(clock), error_fd));
    if (auto started = sink->start_file(daily_file_name(sink->clock_())); !started) {
        return std::unexpected(std::move(started.error()));
    }
    return sink;
}

std::expected<void, std::string> DailyFileSink::start_file(const std::string& name) {
    // The new file is opened before any member changes, so on failure the old file and name stay
    // in use. The name must be set before prune runs, because prune uses it to spare the current
    // file.
    auto file = open_append(dir_ / name);
    if (!file) return std::unexpected(std::move(file.error()));
    file_ = std::move(*file);
    current_name_ = name;
    prune();
    return {};
}

void DailyFileSink::prune() const {
    std::error_code ec;
    std::vector<LogFile> files;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with("log") || name == current_name_) continue;
        if (const auto created = creation_time(it->path())) {
            files.push_back({it->path(), *created});
        }
    }
    // The current file counts against the cap and is never removed.
    const std::size_t keep = max_files_ > 0 ? static_cast<std::size_t>(max_files_ - 1) : 0;
    // With max_files_ 3 and four other files, keep is 2 and the two oldest go. Values 0 and 1 both
    // leave just the current file. Equal times are ordered by path, so the choice doesn't depend
    // on directory order.
    if (files.size() <= keep) return;
    std::ranges::sort(files, [](const LogFile& a, const LogFile& b) {
        return std::tie(a.created_ns, a.path) < std::tie(b.created_ns, b.path);
    });
    for (std::size_t i = 0; i < files.size() - keep; ++i) {
        fs::remove(files[i].path, ec);
    }
}

bool DailyFileSink::write(std::string_view lines) {
    // After midnight the name turns from 2024-05-01.log to 2024-05-02.log and a new file is
    // started. If that fails, failed_name_ stops further attempts and repeated error messages
    // until the name changes again.
    if (std::string name = daily_file_name(clock_());
        name != current_name_ && name != failed_name_) {
        if (auto started = start_file(name); !started) {
            failed_name_ = std::move(name);
            // Keep writing into yesterday's file rather than losing lines.
            write_all(error_fd_,
                      fmt::format("Couldn't create writer for logs: {}\n", started.error()));
        }
    }
    return write_all(file_.get(), lines);
}

}  // namespace quarn::obs
