#include "transfer/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "quarn_observability/log.hpp"
#include "quarn_observability/settings.hpp"
#include "transfer/url.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quarn_pellofin::job::spool";
constexpr std::size_t kMaxNameBytes = 64;

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

// The name without ".zfs.part" or ".zfs", as the clean-up sees it.
std::string_view spool_stem(std::string_view name) {
    const std::string draft = fmt::format("{}{}", SPOOL_SUFFIX, DRAFT_SUFFIX);
    if (name.ends_with(draft)) return name.substr(0, name.size() - draft.size());
    if (name.ends_with(SPOOL_SUFFIX)) return name.substr(0, name.size() - SPOOL_SUFFIX.size());
    return name;
}

bool is_spool_file_name(std::string_view name) {
    return name.ends_with(SPOOL_SUFFIX) ||
           name.ends_with(fmt::format("{}{}", SPOOL_SUFFIX, DRAFT_SUFFIX));
}

}  // namespace

std::string spool_name(std::string_view url) {
    // Names are readable by every local user: no password, no user name.
    const std::string public_url = strip_userinfo(url);
    url = public_url;
    std::string_view segment = url;
    if (const auto slash = url.rfind('/'); slash != std::string_view::npos) {
        segment = url.substr(slash + 1);
    }
    segment = segment.substr(0, segment.find_first_of("?#"));
    if (segment.size() >= SPOOL_SUFFIX.size() && segment.ends_with(SPOOL_SUFFIX)) {
        segment.remove_suffix(SPOOL_SUFFIX.size());
    }
    std::string name;
    while (!segment.empty() && name.size() < kMaxNameBytes) {
        const char c = segment.front();
        // A character outside ASCII becomes one '_' however many bytes it has.
        std::size_t len = 1;
        if (static_cast<unsigned char>(c) >= 0x80) {
            len = std::max<std::size_t>(1, obs::utf8_sequence_length(segment));
        }
        name += is_name_char(c) ? c : '_';
        segment.remove_prefix(len);
    }
    return name.empty() ? std::string("image") : name;
}

fs::path spool_path(const fs::path& dir, std::string_view rpc_id, std::string_view url) {
    return dir / fmt::format("{}-{}{}", spool_name(url), rpc_id, SPOOL_SUFFIX);
}

fs::path draft_path(const fs::path& final_path) {
    fs::path draft = final_path;
    draft += DRAFT_SUFFIX;
    return draft;
}

std::uint64_t free_bytes(std::uint64_t available_blocks, std::uint64_t fragment_size) {
    // FreeBSD's statvfs copies the signed count of statfs: past the reserve,
    // a negative count arrives as a huge unsigned one.
    if (available_blocks > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return 0;
    }
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(available_blocks, fragment_size, &bytes)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return bytes;
}

std::expected<void, std::string> check_free_space(std::uint64_t free, std::uint64_t size,
                                                  std::uint64_t gap) {
    std::uint64_t required = 0;
    if (__builtin_add_overflow(size, gap, &required)) {
        required = std::numeric_limits<std::uint64_t>::max();
    }
    if (free < required) {
        return std::unexpected(fmt::format("free {} < image {} + gap {}", free, size, gap));
    }
    return {};
}

std::expected<void, std::string> prepare_spool(const fs::path& dir, std::uint64_t size,
                                               std::uint64_t gap,
                                               const std::function<bool()>& make_room) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return std::unexpected(
            fmt::format("cannot create spool dir {}: {}", dir.string(), ec.message()));
    }
    while (true) {
        struct statvfs st {};
        if (::statvfs(dir.c_str(), &st) != 0) {
            return std::unexpected(
                fmt::format("cannot stat spool dir {}: {}", dir.string(), errno_text(errno)));
        }
        const std::uint64_t free = free_bytes(static_cast<std::uint64_t>(st.f_bavail),
                                              static_cast<std::uint64_t>(st.f_frsize));
        auto verdict = check_free_space(free, size, gap);
        if (verdict || !make_room || !make_room()) return verdict;
    }
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto& at = st.st_mtim;
    return FileStamp{static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec};
}

std::optional<std::uint64_t> spool_free_bytes(const fs::path& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    return free_bytes(static_cast<std::uint64_t>(st.f_bavail),
                      static_cast<std::uint64_t>(st.f_frsize));
}

void remove_spool_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    QP_WARN(kLogTarget, "failed to remove spool file {}: {}", path.string(), errno_text(errno));
}

bool is_active_spool_file(const fs::path& path, const std::set<std::string>& active) {
    const std::string name = path.filename().string();
    if (name.empty() || !obs::is_valid_utf8(name)) return false;
    const std::string_view stem = spool_stem(name);
    for (const auto& id : active) {
        if (stem.size() > id.size() && stem.ends_with(id) &&
            stem[stem.size() - id.size() - 1] == '-') {
            return true;
        }
    }
    return false;
}

std::uint64_t cleanup_orphans(const fs::path& dir,
                              const std::function<std::set<std::string>()>& active) {
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) {
        QP_WARN(kLogTarget, "cannot read spool dir {} for cleanup: {}", dir.string(),
                errno_text(errno));
        return 0;
    }
    // Collect first: nothing is deleted while the directory is being read.
    std::vector<fs::path> candidates;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (!obs::is_valid_utf8(name) || !is_spool_file_name(name)) continue;
        const fs::path path = dir / name;
        struct stat st {};
        // A type that cannot be read still makes a candidate; directories and
        // symbolic links (not followed) never do.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
        candidates.push_back(path);
    }
    // Read only now: a job registered later cannot own a file listed above.
    const std::set<std::string> owners = active();
    std::uint64_t removed = 0;
    for (const auto& path : candidates) {
        if (is_active_spool_file(path, owners)) continue;
        if (::unlink(path.c_str()) == 0) {
            QP_INFO(kLogTarget, "removed orphaned spool file {}", path.string());
            ++removed;
        } else if (errno != ENOENT) {
            QP_WARN(kLogTarget, "failed to remove orphan {}: {}", path.string(), errno_text(errno));
        }
    }
    return removed;
}

void SpoolFd::reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, std::string> SpoolFd::close() {
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(errno_text(errno));
    return {};
}

std::expected<SpoolFd, std::string> open_draft(const fs::path& path, std::uint64_t keep) {
    // No link is followed and nothing waits (a FIFO has no reader): the
    // service often runs as root, and the draft's name is known in advance.
    SpoolFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
    // Truncating a hard link would empty the file it shares with.
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        return std::unexpected(std::string("not a regular file with a single link"));
    }
    // Growing a draft would put zeros where the digest counted the image's
    // bytes: what is kept must still be there.
    const auto kept = static_cast<off_t>(keep);
    if (st.st_size < kept) {
        return std::unexpected(
            fmt::format("the draft holds {} bytes, not the {} kept", st.st_size, keep));
    }
    // A truncation that changes nothing is skipped: on ext4, truncating a
    // file to empty makes its close start the writeback of everything
    // written since, which held a 1 GiB download's end for a fifth of a second.
    if ((st.st_size != kept && ::ftruncate(fd.get(), kept) != 0) ||
        ::lseek(fd.get(), kept, SEEK_SET) != kept || ::fcntl(fd.get(), F_SETFL, 0) != 0) {
        return std::unexpected(errno_text(errno));
    }
    return fd;
}

std::expected<OpenedImage, std::string> open_image(const fs::path& path) {
    // A link or a special file planted under the final name is refused, not
    // followed; nothing waits for a FIFO's writer.
    SpoolFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return OpenedImage{std::move(fd), 0};
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    return OpenedImage{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace quarn
