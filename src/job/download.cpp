#include "job/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace quarn {

namespace {

// Writes of 256 KiB cost far less CPU per byte than larger ones here, and a
// few blocks in flight keep the writer busy while the next one fills.
constexpr std::size_t kBlockSize = 256 * 1024;
// How long the transfer may sit idle before a partial block is written.
constexpr int kIdlePollMs = 100;
constexpr std::size_t kBlocks = 4;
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

// Full blocks go from the receiving thread to the writer thread and come
// back empty; the fixed set bounds memory and applies back-pressure.
class BlockPipe {
  public:
    BlockPipe() {
        for (auto& block : storage_) {
            block.reserve(kBlockSize);
            empty_.push_back(&block);
        }
    }

    std::vector<char>* take_empty() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !empty_.empty(); });
        auto* block = empty_.front();
        empty_.pop_front();
        return block;
    }

    void give_full(std::vector<char>* block) {
        {
            const std::lock_guard lock(mutex_);
            full_.push_back(block);
        }
        changed_.notify_all();
    }

    /// Nullptr once closed and drained.
    std::vector<char>* take_full() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !full_.empty() || closed_; });
        if (full_.empty()) return nullptr;
        auto* block = full_.front();
        full_.pop_front();
        return block;
    }

    void give_empty(std::vector<char>* block) {
        block->clear();
        {
            const std::lock_guard lock(mutex_);
            empty_.push_back(block);
        }
        changed_.notify_all();
    }

    void close() {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }

  private:
    std::array<std::vector<char>, kBlocks> storage_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>*> empty_;
    std::deque<std::vector<char>*> full_;
    bool closed_ = false;
};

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

struct Download::Impl {
    std::string url;
    std::filesystem::path draft;
    std::function<void(std::uint64_t)> progress;
    DownloadOptions options;
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::atomic<bool> aborted{false};

    // Receiving side (transfer thread).
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest;
    int fd = -1;
    std::vector<char>* filling = nullptr;
    std::optional<std::string> local_error;  // our own failure, ahead of curl's text
    std::atomic<bool> writer_failed{false};
    std::thread writer;

    // Writing side (writer thread).
    BlockPipe pipe;
    std::uint64_t written = 0;
    std::string write_error;

    // The writer thread starts with the draft, so a transfer that delivers
    // more than the pipe holds in one go never waits for a writer that is
    // not there.
    bool open_draft() {
        auto opened = open_draft_file(draft);
        if (!opened) {
            local_error = fmt::format("create spool file: {}", opened.error());
            return false;
        }
        fd = *opened;
        try {
            writer = std::thread([this] { write_blocks(); });
        } catch (const std::system_error& e) {
            local_error = fmt::format("start writer thread: {}", e.code().message());
            return false;
        }
        return true;
    }

    // Hash first, then queue for writing; false stops the transfer.
    bool on_body(const char* data, std::size_t size) {
        if (fd < 0 && !open_draft()) return false;
        if (writer_failed.load(std::memory_order_acquire)) {
            local_error = fmt::format("write spool file: {}", write_error);
            return false;
        }
        EVP_DigestUpdate(digest.get(), data, size);
        while (size > 0) {
            if (filling == nullptr) filling = pipe.take_empty();
            const std::size_t n = std::min(size, kBlockSize - filling->size());
            filling->insert(filling->end(), data, data + n);
            data += n;
            size -= n;
            if (filling->size() == kBlockSize) pipe.give_full(std::exchange(filling, nullptr));
        }
        return true;
    }

    static std::size_t write_callback(char* data, std::size_t, std::size_t size, void* user) {
        return static_cast<Impl*>(user)->on_body(data, size) ? size : 0;
    }

    // A slow or stalled server would otherwise hold its bytes back from the
    // disk and from the progress the status method reports.
    void flush_partial() {
        if (filling != nullptr && !filling->empty()) pipe.give_full(std::exchange(filling, nullptr));
    }

    // Hands over the last partial block and waits for every write.
    void finish_writes() {
        if (filling != nullptr && !filling->empty()) pipe.give_full(filling);
        filling = nullptr;
        pipe.close();
        if (writer.joinable()) writer.join();
    }

    void write_blocks() {
        while (auto* block = pipe.take_full()) {
            std::string_view rest(block->data(), block->size());
            while (!rest.empty() && write_error.empty()) {
                const ssize_t n = ::write(fd, rest.data(), rest.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    write_error = os_error(errno);
                    writer_failed.store(true, std::memory_order_release);
                } else if (n == 0) {
                    write_error = "failed to write whole buffer";
                    writer_failed.store(true, std::memory_order_release);
                } else {
                    rest.remove_prefix(static_cast<std::size_t>(n));
                }
            }
            if (write_error.empty()) {
                written += block->size();
                progress(written);
            }
            pipe.give_empty(block);
        }
    }
};

std::shared_ptr<Download> Download::create(std::string url, std::filesystem::path draft,
                                           std::function<void(std::uint64_t)> progress,
                                           DownloadOptions options) {
    init_http_client();
    auto impl = std::make_unique<Impl>();
    impl->url = std::move(url);
    impl->draft = std::move(draft);
    impl->progress = std::move(progress);
    impl->options = options;
    impl->multi.reset(curl_multi_init());
    impl->digest.reset(EVP_MD_CTX_new());
    return std::shared_ptr<Download>(new Download(std::move(impl)));
}

Download::Download(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Download::~Download() {
    abort();
    if (thread_.joinable()) thread_.join();
    impl_->finish_writes();
    if (impl_->fd >= 0) ::close(impl_->fd);
}

std::expected<void, std::string> Download::start_thread(std::function<void()> body) {
    try {
        thread_ = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        return std::unexpected(e.code().message());
    }
    return {};
}

void Download::abort() noexcept {
    impl_->aborted.store(true, std::memory_order_release);
    if (impl_->multi) curl_multi_wakeup(impl_->multi.get());
}

Download::Outcome Download::run() {
    Impl& d = *impl_;
    Outcome outcome;
    const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy || !d.multi || !d.digest ||
        EVP_DigestInit_ex(d.digest.get(), EVP_sha256(), nullptr) != 1) {
        outcome.error = "failed to initialise the HTTP client";
        return outcome;
    }
    std::array<char, CURL_ERROR_SIZE> error_text{};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, d.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Only HTTP(S), redirects included: no file://, no other protocol.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, use_system_trust_store);
    // A server that goes silent, or a path that drops without a reset, must
    // not hold the job, its threads and descriptors for ever.
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    if (const auto stall = d.options.stall_timeout.count(); stall > 0) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::min<std::int64_t>(stall, kLongestStallSeconds)));
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text.data());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::write_callback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &d);

    CURLcode result = CURLE_OK;
    curl_multi_add_handle(d.multi.get(), e);
    bool stopped = false;
    int running = 1;
    while (running > 0) {
        curl_multi_perform(d.multi.get(), &running);
        if (d.aborted.load(std::memory_order_acquire)) {
            stopped = true;
            break;
        }
        if (running == 0) break;
        int active = 0;
        curl_multi_poll(d.multi.get(), nullptr, 0, kIdlePollMs, &active);
        if (active == 0) d.flush_partial();
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(d.multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    curl_multi_remove_handle(d.multi.get(), e);
    if (!stopped && result == CURLE_OK && d.fd < 0) d.open_draft();  // an empty body
    d.finish_writes();

    outcome.bytes = d.written;
    if (stopped) {
        outcome.status = Status::Aborted;
        return outcome;
    }
    if (d.local_error) {
        outcome.error = *d.local_error;
        return outcome;
    }
    if (result != CURLE_OK) {
        outcome.error = error_text[0] != '\0' ? std::string(error_text.data())
                                              : std::string(curl_easy_strerror(result));
        return outcome;
    }
    if (!d.write_error.empty()) {
        outcome.error = fmt::format("write spool file: {}", d.write_error);
        return outcome;
    }
    const int fd = std::exchange(d.fd, -1);
    if (fd >= 0 && ::close(fd) != 0) {
        outcome.error = fmt::format("flush spool file: {}", os_error(errno));
        return outcome;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(d.digest.get(), digest.data(), &length);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        outcome.sha256_hex += kHex[digest[i] >> 4];
        outcome.sha256_hex += kHex[digest[i] & 0xF];
    }
    outcome.status = Status::Done;
    return outcome;
}

}  // namespace quarn
