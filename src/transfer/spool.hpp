#pragma once
// The spool: one flat directory holding each job's image, first as a draft,
// then under its final name once verified. Every function here blocks on the
// file system: tasks call them through `run_blocking`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace quarn {

inline constexpr std::string_view SPOOL_SUFFIX = ".zfs";
inline constexpr std::string_view DRAFT_SUFFIX = ".part";

/// Where jobs keep their images, and the free space that must remain.
struct Spool {
    std::filesystem::path dir;
    std::uint64_t free_gap = 0;
};

/// The name part for an image URL: its last path segment without query,
/// fragment and one ".zfs", reduced to [A-Za-z0-9._-], at most 64 bytes,
/// "image" when nothing is left. The URL's user information is left out
/// first. Never contains a path separator.
std::string spool_name(std::string_view url);

/// dir / "{name}-{rpc_id}.zfs"
std::filesystem::path spool_path(const std::filesystem::path& dir, std::string_view rpc_id,
                                 std::string_view url);

/// The final path with ".part" appended to its file name.
std::filesystem::path draft_path(const std::filesystem::path& final_path);

/// Bytes available to unprivileged users from statvfs's f_bavail and
/// f_frsize: 0 for a count that is negative (FreeBSD, past the reserve),
/// saturating instead of wrapping.
std::uint64_t free_bytes(std::uint64_t available_blocks, std::uint64_t fragment_size);

/// The free bytes of the file system holding `dir`; nullopt when it cannot
/// be asked. A blocking call.
std::optional<std::uint64_t> spool_free_bytes(const std::filesystem::path& dir);

/// The free-space guard's verdict: empty when `free` covers `size` + `gap`
/// (saturating), else "free {} < image {} + gap {}".
std::expected<void, std::string> check_free_space(std::uint64_t free, std::uint64_t size,
                                                  std::uint64_t gap);

/// Creates the directory and runs the free-space guard; the error is the
/// message of a DiskGuard failure. While the guard finds too little room,
/// `make_room` (when given) may free some, and says whether it did; the
/// guard is asked again after each time it did.
std::expected<void, std::string> prepare_spool(const std::filesystem::path& dir, std::uint64_t size,
                                               std::uint64_t gap,
                                               const std::function<bool()>& make_room = {});

/// What tells a spool file apart from the same name written again: its size
/// and its modification time.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

/// The stamp of the regular file at `path` (a link is not followed); none
/// when there is no such file. A blocking call.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

/// A descriptor of a spool file, closed with its owner.
class SpoolFd {
  public:
    SpoolFd() noexcept = default;
    explicit SpoolFd(int fd) noexcept : fd_(fd) {}
    SpoolFd(SpoolFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SpoolFd& operator=(SpoolFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~SpoolFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    /// Closes it and says what close said: a written file's last error
    /// (a full disk on a network file system) can show only here.
    std::expected<void, std::string> close();

  private:
    void reset() noexcept;
    int fd_ = -1;
};

/// Creates or truncates a draft for writing: never through a link, never a
/// file that is not regular or that shares its data with another name. The
/// first `keep` bytes stay (a resumed download writes after them); the error
/// is the system's text.
std::expected<SpoolFd, std::string> open_draft(const std::filesystem::path& path,
                                               std::uint64_t keep = 0);

/// A verified image opened for reading, and its length.
struct OpenedImage {
    SpoolFd fd;
    std::uint64_t size = 0;
};

/// Opens an image for reading: never through a link, never a file that is
/// not regular. The error is the system's text.
std::expected<OpenedImage, std::string> open_image(const std::filesystem::path& path);

/// Deletes one file; a missing file is silent, other errors are logged.
void remove_spool_file(const std::filesystem::path& path);

/// True when the file belongs to a job in `active`: its name without
/// ".zfs.part" or ".zfs" ends with "-" and the job's rpc_id.
bool is_active_spool_file(const std::filesystem::path& path, const std::set<std::string>& active);

/// Deletes spool files no job in the active set owns and returns how many.
/// `active` is called once, after the directory listing is complete.
std::uint64_t cleanup_orphans(const std::filesystem::path& dir,
                              const std::function<std::set<std::string>()>& active);

}  // namespace quarn
