#include "job/shared_images.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "counters/metrics.hpp"
#include "quarn_observability/panic.hpp"
#include "quarn_observability/span.hpp"

namespace quarn {

using namespace asio::experimental::awaitable_operators;

struct SharedImages::Entry {
    enum class Phase {
        Downloading,
        Ready,    // verified under its final name
        Failed,   // every holder has the outcome; the files are going
        Closing,  // no holder is left; the files are going
    };
    std::string key;
    std::filesystem::path path;
    Phase phase = Phase::Downloading;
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
    return std::shared_ptr<SharedImages>(new SharedImages(std::move(settings)));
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

asio::awaitable<void> SharedImages::download(std::shared_ptr<Entry> entry, ImageSpec image) {
    Entry* const raw = entry.get();
    // A named local (the GCC 12 note in quarn_sync/awaitable.hpp).
    ImageDownload job{settings_.spool,
                      image,
                      entry->path,
                      entry->abort,
                      settings_.blocking,
                      settings_.download,
                      {.progress = [this, raw](std::uint64_t bytes) { progress(*raw, bytes); },
                       .verifying =
                           [this, raw] {
                               verifying(*raw);
                           }},
                      entry->pace};
    auto outcome = co_await download_image(std::move(job));
    bool retire_now = false;
    {
        const std::lock_guard lock(mutex_);
        entry->outcome = outcome;
        if (entry->phase == Entry::Phase::Closing) {
            retire_now = true;  // aborted, or done after every holder left
        } else if (outcome) {
            entry->phase = Entry::Phase::Ready;
        } else {
            // Every holder fails with this one outcome; a later job starts
            // afresh once the files are gone.
            entry->phase = Entry::Phase::Failed;
            retire_now = true;
        }
    }
    entry->done.cancel();
    if (retire_now) co_await retire(std::move(entry));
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
    enum class Then { Nothing, Stop, Remove, Wait } then = Then::Nothing;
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
                    then = Then::Remove;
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
