#include "job/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>

#include "metrics.hpp"
#include "blocking.hpp"
#include "job/blocks.hpp"

namespace quarn {

namespace {

// Blocks a download may hold at once (the one filling, the ones queued for
// the disk); more waits, with the transfer paused. Bounds memory and applies
// back-pressure to a server faster than the disk. (Two each, shared out when
// many downloads run, measured slower: more pauses, no gain.)
constexpr int kBlocksPerDownload = 4;
// How long a transfer may sit idle before a partial block is written, so
// that a slow server's bytes reach the disk and the status method.
constexpr auto kIdleFlush = std::chrono::milliseconds(100);
constexpr long kMaxRedirects = 10;
constexpr long kKeepAliveIdleSeconds = 60;
constexpr long kKeepAliveIntervalSeconds = 30;
// libcurl takes a long; a larger limit is no limit in practice.
constexpr std::int64_t kLongestStallSeconds = std::numeric_limits<std::int32_t>::max();

std::string os_error(int error) {
    return std::generic_category().message(error);
}

// libcurl checks TLS peers against the system store as OpenSSL sees it, so
// SSL_CERT_FILE / SSL_CERT_DIR work as for any OpenSSL program.
CURLcode use_system_trust_store(CURL*, void* ssl_ctx, void*) {
    SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
}

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

std::string hex_of(const unsigned char* bytes, unsigned int length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

class TransferThread;

// One download. The transfer side (curl, the filling block) belongs to its
// transfer thread; the disk side (file, digest) runs on the disk pool, one
// task at a time; the two meet in a queue of blocks and a few atomics.
class Transfer final : public DownloadHandle, public std::enable_shared_from_this<Transfer> {
  public:
    Transfer(DownloadSpec spec, std::function<void(DownloadOutcome)> done, BlockCache& blocks,
             BlockingPool& disk)
        : spec_(std::move(spec)), done_(std::move(done)), blocks_(blocks), disk_(disk) {}
    ~Transfer() override {
        if (fd_ >= 0) ::close(fd_);
    }

    void abort() noexcept override;
    /// Marks it aborted without telling the transfer thread (which asks).
    void abort_quietly() noexcept { aborted_.store(true); }
    /// Before the transfer thread first sees it.
    void set_owner(TransferThread& owner) noexcept { owner_ = &owner; }

    // ---- transfer thread ----
    bool attach(CURLM* multi);
    std::size_t on_body(const char* data, std::size_t size);
    /// False (with the error kept) when the body outgrows its limit.
    bool within_limit(std::size_t size);
    void flush_if_idle(std::chrono::steady_clock::time_point now);
    /// The transfer ended (`result`), or was aborted: hand the rest over.
    void detach(CURLM* multi, CURLcode result);
    bool aborted() const noexcept { return aborted_.load(); }
    CURL* easy() const noexcept { return easy_.get(); }

    /// Ends it at once with `error` (nothing of it runs).
    void finish_now(std::string error);

  private:
    struct Filled {
        BlockCache::Block block;
        std::size_t size;
    };
    struct End {
        CURLcode result;
        std::string curl_error;
    };
    using Item = std::variant<Filled, End>;

    // ---- disk side ----
    void hand_over(Item item);
    void drain();
    void write_block(const Filled& filled);
    void end(const End& end);
    DownloadOutcome close_draft();
    void complete(DownloadOutcome outcome);
    void fail_locally(std::string error);

    const DownloadSpec spec_;
    std::function<void(DownloadOutcome)> done_;
    BlockCache& blocks_;
    BlockingPool& disk_;
    std::atomic<bool> aborted_{false};
    std::atomic<bool> completed_{false};
    TransferThread* owner_ = nullptr;

    // Transfer thread.
    std::unique_ptr<CURL, EasyDeleter> easy_;
    std::array<char, CURL_ERROR_SIZE> error_text_{};
    BlockCache::Block filling_;
    std::size_t filled_ = 0;
    std::uint64_t received_ = 0;
    std::chrono::steady_clock::time_point last_data_ = std::chrono::steady_clock::now();

    // Shared between the two sides.
    std::atomic<int> blocks_out_{0};
    std::atomic<bool> paused_{false};
    std::atomic<bool> disk_failed_{false};

    // Disk side: items in order, drained by one task at a time.
    std::mutex queue_mutex_;
    std::deque<Item> queue_;
    bool draining_ = false;
    int fd_ = -1;
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest_{EVP_MD_CTX_new()};
    std::uint64_t written_ = 0;
    std::string local_error_;  // ours, ahead of curl's text
};

// A thread that drives one libcurl multi handle for many transfers through
// its socket interface: one poll over the sockets libcurl names, then work
// only for the transfers whose sockets are ready (the easy loop would try
// every transfer at every wake-up, a syscall each).
class TransferThread {
  public:
    TransferThread() : multi_(curl_multi_init()) {
        int fds[2];
        if (::pipe(fds) == 0) {
            wake_read_ = fds[0];
            wake_write_ = fds[1];
            for (const int fd : fds) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        if (multi_) {
            curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &TransferThread::on_socket);
            curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
            curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &TransferThread::on_timer);
            curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
        }
    }
    ~TransferThread() {
        stop();
        if (wake_read_ >= 0) ::close(wake_read_);
        if (wake_write_ >= 0) ::close(wake_write_);
    }
    TransferThread(const TransferThread&) = delete;
    TransferThread& operator=(const TransferThread&) = delete;

    /// Starts the thread; the error is the system's text.
    std::expected<void, std::string> start() {
        if (!multi_ || wake_read_ < 0) {
            return std::unexpected(std::string("failed to initialise the HTTP client"));
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return std::unexpected(e.code().message());
        }
        return {};
    }

    void stop() {
        if (!thread_.joinable()) return;
        post(Command{Stop{}});
        thread_.join();
    }

    // Commands hold their transfer, so a stale one never meets another
    // transfer at the same address.
    void add(std::shared_ptr<Transfer> t) { post(Command{Add{std::move(t)}}); }
    void remove(std::shared_ptr<Transfer> t) { post(Command{Remove{std::move(t)}}); }
    void resume(std::shared_ptr<Transfer> t) { post(Command{Resume{std::move(t)}}); }

    /// Downloads it carries; the engine gives a new one to the least busy.
    std::atomic<std::size_t> load{0};


  private:
    struct Add {
        std::shared_ptr<Transfer> transfer;
    };
    struct Remove {
        std::shared_ptr<Transfer> transfer;
    };
    struct Resume {
        std::shared_ptr<Transfer> transfer;
    };
    struct Stop {};
    using Command = std::variant<Add, Remove, Resume, Stop>;
    using TimePoint = std::chrono::steady_clock::time_point;

    static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
        auto& sockets = static_cast<TransferThread*>(self)->sockets_;
        if (what == CURL_POLL_REMOVE) {
            sockets.erase(socket);
        } else {
            sockets[socket] = what;
        }
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* self) {
        auto& due = static_cast<TransferThread*>(self)->timer_due_;
        if (timeout_ms < 0) {
            due.reset();
        } else {
            due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        }
        return 0;
    }

    void post(Command command) {
        {
            const std::lock_guard lock(mutex_);
            commands_.push_back(std::move(command));
        }
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_write_, &byte, 1);  // full: a wake is pending
    }

    // False once told to stop.
    bool apply_commands() {
        std::deque<Command> taken;
        {
            const std::lock_guard lock(mutex_);
            taken.swap(commands_);
        }
        for (auto& command : taken) {
            if (std::holds_alternative<Stop>(command)) return false;
            if (auto* add = std::get_if<Add>(&command)) {
                Transfer* t = add->transfer.get();
                if (t->aborted() || !t->attach(multi_.get())) {
                    t->detach(nullptr, CURLE_OK);
                    --load;
                    continue;
                }
                active_.emplace(t, std::move(add->transfer));
            } else if (auto* remove = std::get_if<Remove>(&command)) {
                end(remove->transfer.get(), CURLE_OK);
            } else if (auto* resume = std::get_if<Resume>(&command)) {
                // A transfer that ended meanwhile is no longer active.
                if (active_.contains(resume->transfer.get())) {
                    curl_easy_pause(resume->transfer->easy(), CURLPAUSE_CONT);
                }
            }
        }
        return true;
    }

    void end(Transfer* t, CURLcode result) {
        const auto it = active_.find(t);
        if (it == active_.end()) return;
        auto transfer = std::move(it->second);
        active_.erase(it);
        transfer->detach(multi_.get(), result);
        --load;
    }

    void collect_ended() {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            char* owner = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
            end(reinterpret_cast<Transfer*>(owner), msg->data.result);
        }
    }

    // Waits for the sockets libcurl watches, a command or a timer, and lets
    // libcurl act on what became ready.
    void wait_and_act() {
        std::vector<pollfd> fds;
        fds.reserve(sockets_.size() + 1);
        fds.push_back(pollfd{wake_read_, POLLIN, 0});
        for (const auto& [socket, what] : sockets_) {
            short events = 0;
            if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
            if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
            fds.push_back(pollfd{socket, events, 0});
        }
        auto now = std::chrono::steady_clock::now();
        auto wait = kIdleFlush;
        if (timer_due_) {
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*timer_due_ - now),
                              std::chrono::milliseconds(0), kIdleFlush);
        }
        ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        if (fds[0].revents != 0) {
            char drain[64];
            while (::read(wake_read_, drain, sizeof drain) > 0) {
            }
        }
        int running = 0;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            const short r = fds[i].revents;
            if (r == 0) continue;
            int action = 0;
            if ((r & POLLIN) != 0) action |= CURL_CSELECT_IN;
            if ((r & POLLOUT) != 0) action |= CURL_CSELECT_OUT;
            if ((r & (POLLERR | POLLHUP | POLLNVAL)) != 0) action |= CURL_CSELECT_ERR;
            curl_multi_socket_action(multi_.get(), fds[i].fd, action, &running);
        }
        now = std::chrono::steady_clock::now();
        if (timer_due_ && *timer_due_ <= now) {
            timer_due_.reset();
            curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
        }
    }

    void run() {
        auto last_flush = std::chrono::steady_clock::now();
        while (apply_commands()) {
            wait_and_act();
            collect_ended();
            if (const auto now = std::chrono::steady_clock::now(); now - last_flush >= kIdleFlush) {
                for (auto& [t, transfer] : active_) transfer->flush_if_idle(now);
                last_flush = now;
            }
        }
        // Told to stop: what still runs ends as aborted.
        for (auto& [t, transfer] : active_) {
            transfer->abort_quietly();
            transfer->detach(multi_.get(), CURLE_OK);
        }
        active_.clear();
    }

    std::unique_ptr<CURLM, MultiDeleter> multi_;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::mutex mutex_;
    std::deque<Command> commands_;
    // Transfer thread only.
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
    std::unordered_map<curl_socket_t, int> sockets_;
    std::optional<TimePoint> timer_due_;
    std::thread thread_;
};

// ---- Transfer: transfer side ----

void Transfer::abort() noexcept {
    if (aborted_.exchange(true)) return;
    if (owner_ != nullptr) owner_->remove(shared_from_this());
}

bool Transfer::attach(CURLM* multi) {
    easy_.reset(curl_easy_init());
    if (!easy_ || !digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
        local_error_ = "failed to initialise the HTTP client";
        return false;
    }
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, spec_.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Only HTTP(S), redirects included: no file://, no other protocol.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, use_system_trust_store);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text_.data());
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    // A client of its own for each download: no connection is taken over
    // from another job, and none stays open after this one.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    // With a connection of its own, HTTP/2 brings nothing, and libcurl 7.88
    // stalls and leaks around paused HTTP/2 transfers (the disk pauses ours).
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
#if LIBCURL_VERSION_NUM >= 0x075700
    // Removing a transfer whose name look-up still runs must not wait for
    // the look-up: the thread serves every other download meanwhile.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
#endif
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION,
        +[](char* data, std::size_t, std::size_t size, void* user) -> std::size_t {
            return static_cast<Transfer*>(user)->on_body(data, size);
        });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // A server that goes silent, or a path that drops without a reset, must
    // not hold the job for ever.
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    if (const auto stall = spec_.options.stall_timeout.count(); stall > 0) {
        // A trickle is a stall too: a byte a second would hold a job for ever.
        const std::uint64_t rate =
            std::clamp<std::uint64_t>(spec_.options.min_rate, 1, std::numeric_limits<long>::max());
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(rate));
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::min<std::int64_t>(stall, kLongestStallSeconds)));
    }
    if (const CURLMcode added = curl_multi_add_handle(multi, e); added != CURLM_OK) {
        local_error_ = curl_multi_strerror(added);
        return false;
    }
    return true;
}

bool Transfer::within_limit(std::size_t size) {
    if (!spec_.limit) return true;
    const BodyLimit& limit = *spec_.limit;
    if (received_ == 0) {
        // Refused before a byte is written when the server says so itself.
        curl_off_t announced = -1;
        curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > 0 && static_cast<std::uint64_t>(announced) > limit.max) {
            fail_locally(fmt::format(
                "Content-Length {} is more than {} bytes: the announced size {} plus {}",
                announced, limit.max, limit.announced, limit.max - limit.announced));
            return false;
        }
    }
    received_ += size;
    if (received_ > limit.max) {
        fail_locally(fmt::format("body runs past {} bytes: the announced size {} plus {}",
                                 limit.max, limit.announced, limit.max - limit.announced));
        return false;
    }
    return true;
}

// Copies the chunk into the filling block, handing full blocks to the disk;
// pauses the transfer, before taking anything, when the disk is behind.
std::size_t Transfer::on_body(const char* data, std::size_t size) {
    const std::size_t whole = size;
    if (aborted_.load() || disk_failed_.load()) return 0;
    last_data_ = std::chrono::steady_clock::now();
    const bool needs_block = !filling_ || filled_ + size > BlockCache::kBlockSize;
    if (needs_block && blocks_out_.load() >= kBlocksPerDownload) {
        paused_.store(true);
        // The disk may have returned a block meanwhile and missed the flag.
        if (blocks_out_.load() >= kBlocksPerDownload) return CURL_WRITEFUNC_PAUSE;
        paused_.store(false);
    }
    // Counted once taken: a paused chunk comes again.
    if (!within_limit(size)) return 0;
    while (size > 0) {
        if (!filling_) {
            auto block = blocks_.take();
            if (!block) {
                fail_locally(fmt::format("map a transfer block: {}", block.error().message()));
                return 0;
            }
            filling_ = std::move(*block);
            filled_ = 0;
            ++blocks_out_;
        }
        const std::size_t n = std::min(size, BlockCache::kBlockSize - filled_);
        std::memcpy(filling_.data() + filled_, data, n);
        filled_ += n;
        data += n;
        size -= n;
        if (filled_ == BlockCache::kBlockSize) hand_over(Filled{std::move(filling_), filled_});
    }
    return whole;
}

void Transfer::flush_if_idle(std::chrono::steady_clock::time_point now) {
    if (filling_ && filled_ > 0 && now - last_data_ >= kIdleFlush) {
        hand_over(Filled{std::move(filling_), filled_});
    }
}

void Transfer::detach(CURLM* multi, CURLcode result) {
    End end{result, error_text_[0] != '\0' ? std::string(error_text_.data())
                                           : std::string(curl_easy_strerror(result))};
    if (easy_ && multi != nullptr) curl_multi_remove_handle(multi, easy_.get());
    easy_.reset();
    if (filling_ && filled_ > 0 && !aborted_.load()) {
        hand_over(Filled{std::move(filling_), filled_});
    }
    filling_ = BlockCache::Block();
    hand_over(std::move(end));
}

// ---- Transfer: disk side ----

void Transfer::hand_over(Item item) {
    bool start = false;
    {
        const std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(item));
        start = !std::exchange(draining_, true);
    }
    if (!start) return;
    auto task = [self = shared_from_this()] { self->drain(); };
    if (const std::error_code refused = disk_.post(task)) {
        // No disk thread at all: nothing can be written, so the job fails.
        disk_failed_.store(true);
        {
            const std::lock_guard lock(queue_mutex_);
            queue_.clear();
            draining_ = false;
        }
        finish_now(fmt::format("start download thread: {}", refused.message()));
    }
}

void Transfer::drain() {
    while (true) {
        Item item;
        {
            const std::lock_guard lock(queue_mutex_);
            if (queue_.empty()) {
                draining_ = false;
                return;
            }
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        if (auto* filled = std::get_if<Filled>(&item)) {
            write_block(*filled);
            filled->block = BlockCache::Block();
            --blocks_out_;
            if (paused_.exchange(false) && owner_ != nullptr) owner_->resume(shared_from_this());
        } else {
            end(std::get<End>(item));
        }
    }
}

void Transfer::write_block(const Filled& filled) {
    if (aborted_.load() || disk_failed_.load()) return;
    if (fd_ < 0) {
        auto opened = open_draft_file(spec_.draft);
        if (!opened) {
            fail_locally(fmt::format("create spool file: {}", opened.error()));
            return;
        }
        fd_ = *opened;
    }
    EVP_DigestUpdate(digest_.get(), filled.block.data(), filled.size);
    std::string_view rest(filled.block.data(), filled.size);
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fail_locally(fmt::format("write spool file: {}",
                                     n < 0 ? os_error(errno) : "failed to write whole buffer"));
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    written_ += filled.size;
    metrics().bytes_downloaded.add(filled.size);
    spec_.progress(written_);
}

void Transfer::fail_locally(std::string error) {
    if (local_error_.empty()) local_error_ = std::move(error);
    disk_failed_.store(true);
}

// The last item: the outcome, once every block before it was written.
void Transfer::end(const End& e) {
    DownloadOutcome outcome;
    if (aborted_.load()) {
        outcome.status = DownloadOutcome::Status::Aborted;
    } else if (!local_error_.empty()) {
        outcome.error = local_error_;
    } else if (e.result != CURLE_OK) {
        outcome.error = e.curl_error;
    } else {
        outcome = close_draft();
    }
    outcome.bytes = written_;
    complete(std::move(outcome));
}

// A complete body: the draft (empty for an empty body) is closed and its
// digest taken.
DownloadOutcome Transfer::close_draft() {
    DownloadOutcome outcome;
    if (fd_ < 0) {
        auto opened = open_draft_file(spec_.draft);
        if (!opened) {
            outcome.error = fmt::format("create spool file: {}", opened.error());
            return outcome;
        }
        fd_ = *opened;
    }
    if (::close(std::exchange(fd_, -1)) != 0) {
        outcome.error = fmt::format("flush spool file: {}", os_error(errno));
        return outcome;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest_.get(), digest.data(), &length);
    outcome.sha256_hex = hex_of(digest.data(), length);
    outcome.status = DownloadOutcome::Status::Done;
    return outcome;
}

void Transfer::finish_now(std::string error) {
    DownloadOutcome outcome;
    outcome.error = std::move(error);
    if (aborted_.load()) outcome.status = DownloadOutcome::Status::Aborted;
    complete(std::move(outcome));
}

void Transfer::complete(DownloadOutcome outcome) {
    if (completed_.exchange(true)) return;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    auto done = std::move(done_);
    done(std::move(outcome));
}

}  // namespace

std::expected<int, std::string> open_draft_file(const std::filesystem::path& path) {
    // No link is followed and nothing waits (a FIFO has no reader): the
    // service often runs as root, and the draft's name is known in advance.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          0666);
    if (fd < 0) return std::unexpected(os_error(errno));
    struct stat st {};
    std::string refused;
    if (::fstat(fd, &st) != 0) {
        refused = os_error(errno);
    } else if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        // Truncating a hard link would empty the file it shares with.
        refused = "not a regular file with a single link";
    } else if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
        refused = os_error(errno);
    }
    if (!refused.empty()) {
        ::close(fd);
        return std::unexpected(std::move(refused));
    }
    return fd;
}

void init_http_client() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- DownloadEngine ----

asio::execution_context::id DownloadEngine::id;

struct DownloadEngine::Impl {
    explicit Impl(asio::execution_context& context)
        : blocks(asio::use_service<BlockCache>(context)),
          threads(std::max(1u, std::thread::hardware_concurrency() / 2)),
          disk(std::max(1u, std::thread::hardware_concurrency())) {}

    BlockCache& blocks;
    mutable std::mutex mutex;
    // Started on first use, each once; the least busy takes a new download.
    std::vector<std::unique_ptr<TransferThread>> threads;
    BlockingPool disk;
};

DownloadEngine::DownloadEngine(asio::execution_context& context)
    : asio::execution_context::service(context), impl_(std::make_unique<Impl>(context)) {
    init_http_client();
}

DownloadEngine::~DownloadEngine() {
    shutdown();
}

void DownloadEngine::shutdown() {
    for (auto& t : impl_->threads) {
        if (t) t->stop();
    }
}

std::size_t DownloadEngine::transfer_threads() const {
    const std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(
        std::ranges::count_if(impl_->threads, [](const auto& t) { return t != nullptr; }));
}

std::shared_ptr<DownloadHandle> DownloadEngine::start(DownloadSpec spec,
                                                      std::function<void(DownloadOutcome)> done) {
    auto transfer = std::make_shared<Transfer>(std::move(spec), std::move(done), impl_->blocks,
                                               impl_->disk);
    TransferThread* chosen = nullptr;
    std::string refused;
    {
        const std::lock_guard lock(impl_->mutex);
        std::size_t least = std::numeric_limits<std::size_t>::max();
        for (auto& slot : impl_->threads) {
            if (!slot) {
                auto fresh = std::make_unique<TransferThread>();
                if (auto started = fresh->start(); !started) {
                    refused = started.error();
                    continue;
                }
                slot = std::move(fresh);
            }
            if (slot->load.load() < least) {
                least = slot->load.load();
                chosen = slot.get();
            }
        }
        if (chosen != nullptr) ++chosen->load;
    }
    if (chosen == nullptr) {
        transfer->finish_now(fmt::format("start download thread: {}", refused));
        return transfer;
    }
    transfer->set_owner(*chosen);
    chosen->add(transfer);
    return transfer;
}

}  // namespace quarn
