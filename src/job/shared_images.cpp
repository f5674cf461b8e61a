#include "job/shared_images.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <functional>

#include "counters/metrics.hpp"
#include "quarn_observability/log.hpp"
#include "quarn_observability/panic.hpp"
#include "quarn_observability/span.hpp"

namespace quarn {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLogTarget = "quarn_pellofin::job::spool";

struct SharedImages::Entry {
    enum class Phase {
        Downloading,
        Ready,    // verified under its final name
        Failed,   // every holder has the outcome; the files are going
        Closing,  // no holder is left; the files are going
    };
    std::string key;
    std::filesystem::path path;
    std::uint64_t size = 0;  // announced
    Phase phase = Phase::Downloading;
    // Taken from the cache: checked, and downloaded only if it changed.
    bool from_cache = false;
    // The verified file's, with a cache: what tells it changed later.
    std::optional<FileStamp> stamp;
    // The holders and what they are told, under a lock of the entry's own:
    // a download's blocks take no lock that the other downloads take. Taken
    // inside the table's lock where both are, never the other way round.
    std::mutex holders_mutex;
    // By rpc_id, each with what it is told of the download and its pace.
    struct Holder {
        FetchHooks hooks;
        std::optional<std::uint64_t> rate_limit;
    };
    std::map<std::string, Holder> holders;
    // Shared downloads only: the holders' pace, for the download's life.
    std::shared_ptr<sync::Pacer> pace;
    std::uint64_t bytes = 0;
    bool verifying = false;                   // the body is complete
    std::expected<void, FetchError> outcome;  // set before `done` fires
    sync::CancelToken abort;                  // the last holder left a running download
    sync::CancelToken done;                   // the outcome is known
    sync::CancelToken settled;                // the files and the entry are gone
};

std::shared_ptr<SharedImages> SharedImages::create(Settings settings) {
    auto cached = std::exchange(settings.cached, {});
    std::shared_ptr<SharedImages> table(new SharedImages(std::move(settings)));
    // The most recent first: the first adopted is used last.
    table->cache_clock_ = cached.size();
    std::uint64_t used = cached.size();
    for (auto& image : cached) {
        table->cache_held_ += image.stamp.size;
        std::string key = image.key;
        table->cache_.insert_or_assign(std::move(key), Kept{std::move(image), used--});
    }
    metrics().image_cache_bytes.set(static_cast<std::int64_t>(table->cache_held_));
    return table;
}

namespace {

// "sha256-{64 hex}-{size}.zfs": the key "{hex}-{size}" and the size.
std::optional<std::pair<std::string, std::uint64_t>> shared_name(std::string_view name) {
    constexpr std::string_view prefix = "sha256-";
    if (!name.starts_with(prefix) || !name.ends_with(SPOOL_SUFFIX)) return std::nullopt;
    const std::string_view key =
        name.substr(prefix.size(), name.size() - prefix.size() - SPOOL_SUFFIX.size());
    if (key.size() < 66 || key[64] != '-') return std::nullopt;
    const std::string_view hex = key.substr(0, 64);
    if (!std::ranges::all_of(
            hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return std::nullopt;
    }
    const std::string_view digits = key.substr(65);
    std::uint64_t size = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.starts_with('0')) {
        return std::nullopt;
    }
    return std::pair{std::string(key), size};
}

}  // namespace

std::vector<CachedImage> SharedImages::find_cached(const std::filesystem::path& dir,
                                                   std::uint64_t budget) {
    std::vector<CachedImage> found;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(dir, ec)) {
        const auto named = shared_name(file.path().filename().native());
        if (!named) continue;
        const auto stamp = file_stamp(file.path());
        if (!stamp || stamp->size != named->second) continue;  // cut, grown, or not a file
        found.push_back({named->first, file.path(), *stamp});
    }
    std::ranges::sort(found, std::greater{}, [](const CachedImage& c) { return c.stamp.mtime_ns; });
    std::vector<CachedImage> kept;
    std::uint64_t held = 0;
    for (auto& image : found) {
        if (image.stamp.size > budget - held) continue;
        held += image.stamp.size;
        kept.push_back(std::move(image));
    }
    return kept;
}

std::filesystem::path SharedImages::path_of(std::string_view sha256, std::uint64_t size) const {
    return settings_.spool.dir /
           fmt::format("sha256-{}-{}{}", digest_key(sha256), size, SPOOL_SUFFIX);
}

ImageShare SharedImages::share(std::string rpc_id, ImageSpec image) {
    // By size too: a job whose size is right never takes another's wrong
    // one for its guard and its body's limit.
    std::string key =
        settings_.by_digest ? fmt::format("{}-{}", digest_key(image.sha256), image.size) : rpc_id;
    std::filesystem::path path = settings_.by_digest
                                     ? path_of(image.sha256, image.size)
                                     : spool_path(settings_.spool.dir, rpc_id, image.url);
    return ImageShare(shared_from_this(), std::move(rpc_id), std::move(image), std::move(key),
                      std::move(path));
}

std::set<std::string> SharedImages::held() const {
    const std::lock_guard lock(mutex_);
    std::set<std::string> digests;
    for (const auto& [hex, entry] : entries_) digests.insert(hex);
    for (const auto& [hex, kept] : cache_) digests.insert(hex);
    return digests;
}

SharedImages::Joined SharedImages::join(const ImageShare& share, const FetchHooks& hooks) {
    std::shared_ptr<Entry> entry;
    {
        const std::lock_guard lock(mutex_);
        auto& slot = entries_[share.key_];
        if (!slot) {
            slot = std::make_shared<Entry>();
            slot->key = share.key_;
            slot->path = share.path_;
            slot->size = share.image_.size;
            if (auto kept = cache_.find(share.key_); kept != cache_.end()) {
                slot->from_cache = true;
                slot->stamp = kept->second.image.stamp;
                cache_held_ -= kept->second.image.stamp.size;
                cache_.erase(kept);
                metrics().image_cache_bytes.set(static_cast<std::int64_t>(cache_held_));
            } else if (settings_.cache_bytes > 0) {
                metrics().image_cache_misses.add();
            }
            if (settings_.by_digest)
                slot->pace = std::make_shared<sync::Pacer>(sync::Pacer::kUnlimited);
            const std::lock_guard holding(slot->holders_mutex);
            slot->holders.emplace(share.rpc_id_, Entry::Holder{hooks, share.image_.rate_limit});
            repace(*slot);
            entry = slot;
        } else if (slot->phase == Entry::Phase::Downloading || slot->phase == Entry::Phase::Ready) {
            const std::lock_guard holding(slot->holders_mutex);
            slot->holders.emplace(share.rpc_id_, Entry::Holder{hooks, share.image_.rate_limit});
            repace(*slot);
            // Under the lock, so a block written meanwhile cannot be
            // overtaken by this older count.
            if (hooks.progress) hooks.progress(slot->bytes);
            if (slot->verifying && hooks.verifying) hooks.verifying();
            metrics().download_joins.add();
            return {slot, true};
        } else {
            return {slot, false};
        }
    }
    // Spawned outside the lock: nothing of the download runs under it.
    start_download(entry, share.image_, share.rpc_id_);
    return {std::move(entry), true};
}

void SharedImages::start_download(std::shared_ptr<Entry> entry, const ImageSpec& image,
                                  const std::string& rpc_id) {
    // Its log lines name the job that asked first, as a download of its own
    // would, although the download outlives that job when others hold it.
    auto span = obs::make_span("job", {{"rpc_id", rpc_id}});
    asio::co_spawn(
        obs::bind_span(asio::make_strand(settings_.executor), std::move(span)),
        [self = shared_from_this(), entry = std::move(entry), image]() -> asio::awaitable<void> {
            co_await self->download(entry, image);
        },
        obs::report_fatal_on_exit());
}

asio::awaitable<bool> SharedImages::still_whole(const Entry& entry) {
    const std::filesystem::path& path = entry.path;
    const FileStamp was = *entry.stamp;
    // No thread to look: downloaded again, which fails as any download would.
    const auto now = co_await stamp_of(path);
    const bool whole = now && *now == was;
    if (whole) {
        metrics().image_cache_hits.add();
        QP_INFO(kLogTarget, "image {} ({} bytes) ready from the cache", path.filename().string(),
                was.size);
    } else {
        metrics().image_cache_misses.add();
        QP_WARN(kLogTarget, "cached image {} changed on disk; downloading it again",
                path.filename().string());
        co_await remove_image_files(settings_.blocking, path);
    }
    co_return whole;
}

asio::awaitable<std::expected<void, FetchError>> SharedImages::fetch_into_spool(
    Entry& entry, const ImageSpec& image) {
    Entry* const raw = &entry;
    // A named local (the GCC 12 note in quarn_sync/awaitable.hpp).
    ImageDownload job{settings_.spool,
                      image,
                      entry.path,
                      entry.abort,
                      settings_.blocking,
                      settings_.download,
                      {.progress = [this, raw](std::uint64_t bytes) { progress(*raw, bytes); },
                       .verifying =
                           [this, raw] {
                               verifying(*raw);
                           }},
                      entry.pace,
                      [this] {
                          return evict_for_room();
                      }};
    auto outcome = co_await download_image(std::move(job));
    // Without a stamp (no thread to take it) the image is not kept: nothing
    // could tell later that it changed.
    if (outcome && settings_.cache_bytes > 0) entry.stamp = co_await stamp_of(entry.path);
    co_return outcome;
}

asio::awaitable<std::optional<FileStamp>> SharedImages::stamp_of(std::filesystem::path path) {
    try {
        // References only (the GCC 12 note in quarn_sync/awaitable.hpp).
        co_return co_await run_blocking(settings_.blocking, [&path] { return file_stamp(path); });
    } catch (const std::system_error&) {
        // No thread for blocking calls now.
    }
    co_return std::nullopt;
}

asio::awaitable<void> SharedImages::download(std::shared_ptr<Entry> entry, ImageSpec image) {
    std::expected<void, FetchError> outcome;
    if (entry->from_cache && co_await still_whole(*entry)) {
        // As for a download: every byte there, and verified (long ago).
        progress(*entry, entry->stamp->size);
        verifying(*entry);
    } else {
        entry->stamp.reset();
        outcome = co_await fetch_into_spool(*entry, image);
    }
    enum class Then { Nothing, Retire, Keep } then = Then::Nothing;
    std::vector<std::shared_ptr<Entry>> evicted;
    {
        const std::lock_guard lock(mutex_);
        entry->outcome = outcome;
        if (entry->phase == Entry::Phase::Closing) {
            // Aborted, or done after every holder left: kept when it can be.
            if (outcome && cacheable(*entry)) {
                evicted = keep(*entry);
                then = Then::Keep;
            } else {
                then = Then::Retire;
            }
        } else if (outcome) {
            entry->phase = Entry::Phase::Ready;
        } else {
            // Every holder fails with this one outcome; a later job starts
            // afresh once the files are gone.
            entry->phase = Entry::Phase::Failed;
            then = Then::Retire;
        }
    }
    entry->done.cancel();
    if (then == Then::Retire) co_await retire(std::move(entry));
    if (then == Then::Keep) {
        co_await remove_evicted(std::move(evicted));
        entry->settled.cancel();
    }
}

bool SharedImages::cacheable(const Entry& entry) const {
    return settings_.cache_bytes > 0 && entry.stamp && entry.stamp->size <= settings_.cache_bytes;
}

std::vector<std::shared_ptr<SharedImages::Entry>> SharedImages::keep(const Entry& entry) {
    if (auto it = entries_.find(entry.key); it != entries_.end() && it->second.get() == &entry) {
        entries_.erase(it);
    }
    if (auto old = cache_.find(entry.key); old != cache_.end()) {
        cache_held_ -= old->second.image.stamp.size;
    }
    cache_held_ += entry.stamp->size;
    cache_.insert_or_assign(entry.key,
                            Kept{CachedImage{entry.key, entry.path, *entry.stamp}, ++cache_clock_});
    // The image just kept is the most recent: what goes first is older.
    std::vector<std::shared_ptr<Entry>> evicted;
    while (cache_held_ > settings_.cache_bytes) {
        auto oldest = evict_least_recent();
        if (!oldest) break;
        evicted.push_back(std::move(oldest));
    }
    metrics().image_cache_bytes.set(static_cast<std::int64_t>(cache_held_));
    return evicted;
}

std::shared_ptr<SharedImages::Entry> SharedImages::evict_least_recent() {
    const auto oldest =
        std::ranges::min_element(cache_, {}, [](const auto& item) { return item.second.used; });
    if (oldest == cache_.end()) return nullptr;
    // Closing until its file is gone: a job for it meanwhile waits, so that
    // the removal never meets a download of the image made again.
    auto going = std::make_shared<Entry>();
    going->key = oldest->first;
    going->path = oldest->second.image.path;
    going->size = oldest->second.image.stamp.size;
    going->stamp = oldest->second.image.stamp;
    going->phase = Entry::Phase::Closing;
    cache_held_ -= oldest->second.image.stamp.size;
    cache_.erase(oldest);
    entries_.insert_or_assign(going->key, going);
    metrics().image_cache_bytes.set(static_cast<std::int64_t>(cache_held_));
    return going;
}

bool SharedImages::evict_for_room() {
    std::shared_ptr<Entry> oldest;
    {
        const std::lock_guard lock(mutex_);
        oldest = evict_least_recent();
    }
    if (!oldest) return false;
    remove_spool_file(oldest->path);
    {
        const std::lock_guard lock(mutex_);
        if (auto it = entries_.find(oldest->key); it != entries_.end() && it->second == oldest) {
            entries_.erase(it);
        }
    }
    oldest->settled.cancel();
    metrics().image_cache_evictions.add();
    QP_INFO(kLogTarget, "evicted cached image {} ({} bytes) to make room",
            oldest->path.filename().string(), oldest->size);
    return true;
}

asio::awaitable<void> SharedImages::remove_evicted(std::vector<std::shared_ptr<Entry>> evicted) {
    for (auto& image : evicted) {
        QP_INFO(kLogTarget, "evicting cached image {} ({} bytes), the least recently used",
                image->path.filename().string(), image->size);
        metrics().image_cache_evictions.add();
        co_await retire(std::move(image));
    }
}

void SharedImages::progress(Entry& entry, std::uint64_t bytes) {
    const std::lock_guard lock(entry.holders_mutex);
    entry.bytes = bytes;
    for (const auto& [id, holder] : entry.holders) {
        if (holder.hooks.progress) holder.hooks.progress(bytes);
    }
}

void SharedImages::verifying(Entry& entry) {
    const std::lock_guard lock(entry.holders_mutex);
    entry.verifying = true;
    for (const auto& [id, holder] : entry.holders) {
        if (holder.hooks.verifying) holder.hooks.verifying();
    }
}

void SharedImages::repace(Entry& entry) {
    if (!entry.pace || entry.holders.empty()) return;
    std::uint64_t fastest = 0;
    for (const auto& [id, holder] : entry.holders) {
        fastest = std::max(fastest, holder.rate_limit.value_or(sync::Pacer::kUnlimited));
    }
    entry.pace->set_rate(fastest);
}

asio::awaitable<void> SharedImages::retire(std::shared_ptr<Entry> entry) {
    co_await remove_image_files(settings_.blocking, entry->path);
    {
        const std::lock_guard lock(mutex_);
        if (auto it = entries_.find(entry->key); it != entries_.end() && it->second == entry) {
            entries_.erase(it);
        }
    }
    entry->settled.cancel();
}

asio::awaitable<void> SharedImages::leave(std::string rpc_id, std::shared_ptr<Entry> entry) {
    enum class Then { Nothing, Stop, Remove, Keep, Wait } then = Then::Nothing;
    std::vector<std::shared_ptr<Entry>> evicted;
    {
        const std::lock_guard lock(mutex_);
        const std::lock_guard holding(entry->holders_mutex);
        entry->holders.erase(rpc_id);
        repace(*entry);
        if (entry->phase == Entry::Phase::Failed) {
            then = Then::Wait;  // no holder leaves a failed image's files behind it
        } else if (entry->holders.empty()) {
            switch (entry->phase) {
                case Entry::Phase::Downloading:
                    then = Then::Stop;
                    break;
                case Entry::Phase::Ready:
                    then = cacheable(*entry) ? Then::Keep : Then::Remove;
                    if (then == Then::Keep) evicted = keep(*entry);
                    break;
                case Entry::Phase::Failed:
                case Entry::Phase::Closing:
                    then = Then::Wait;
                    break;
            }
            entry->phase = Entry::Phase::Closing;
        }
    }
    switch (then) {
        case Then::Nothing:
            break;
        case Then::Stop:
            entry->abort.cancel();
            co_await entry->settled.async_wait(asio::use_awaitable);
            break;
        case Then::Remove:
            co_await retire(std::move(entry));
            break;
        case Then::Keep:
            co_await remove_evicted(std::move(evicted));
            entry->settled.cancel();
            break;
        case Then::Wait:
            co_await entry->settled.async_wait(asio::use_awaitable);
            break;
    }
}

ImageShare::~ImageShare() {
    if (!entry_ || !table_) return;
    auto& executor = table_->settings_.executor;
    asio::co_spawn(
        executor,
        [table = table_, id = rpc_id_, entry = entry_]() -> asio::awaitable<void> {
            co_await table->leave(id, entry);
        },
        asio::detached);
}

asio::awaitable<std::expected<void, FetchError>> ImageShare::fetch(const sync::CancelToken& cancel,
                                                                   FetchHooks hooks) {
    while (true) {
        auto joined = table_->join(*this, hooks);
        if (joined.holder) {
            entry_ = std::move(joined.entry);
            break;
        }
        // The image's files are going; what follows finds the table clear.
        auto raced = co_await (cancel.async_wait(asio::use_awaitable) ||
                               joined.entry->settled.async_wait(asio::use_awaitable));
        if (raced.index() == 0) co_return std::unexpected(FetchError{FetchAborted{}});
    }
    auto raced = co_await (cancel.async_wait(asio::use_awaitable) ||
                           entry_->done.async_wait(asio::use_awaitable));
    if (raced.index() == 0) co_return std::unexpected(FetchError{FetchAborted{}});
    std::expected<void, FetchError> outcome;
    {
        const std::lock_guard lock(table_->mutex_);
        outcome = entry_->outcome;
    }
    co_return outcome;
}

asio::awaitable<void> ImageShare::leave() {
    if (!entry_) co_return;
    auto entry = std::move(entry_);
    co_await table_->leave(rpc_id_, std::move(entry));
}

}  // namespace quarn
