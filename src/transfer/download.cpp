#include "transfer/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

#include "runtime/blocking.hpp"
#include "runtime/cores.hpp"
#include "transfer/blocks.hpp"
#include "transfer/curl_thread.hpp"
#include "transfer/draft_writer.hpp"
#include "transfer/proxy.hpp"
#include "transfer/request.hpp"
#include "transfer/url.hpp"

namespace quarn {

namespace {

// Blocks a download may hold at once (the one filling, the ones queued for
// the disk); more waits, with the transfer paused. Bounds memory and applies
// back-pressure to a server faster than the disk. (Two each, shared out when
// many downloads run, measured slower: more pauses, no gain.)
constexpr int kBlocksPerDownload = 4;
// libcurl reads the socket into a buffer of the transfer's own, 16 KiB by
// default: a wake-up, a read and a callback for every 16 KiB. A large image
// is read 256 KiB at a time while few downloads run (a tenth less CPU per
// GiB); past that, memory goes first. A large buffer goes only to a download
// started while fewer than this many ran, so no more than this many hold
// one; a small image keeps the default, which costs it less to set up.
// Over HTTPS a read returns one TLS record whatever the buffer, and the
// larger one measured slower (0.91x), so HTTPS keeps the default.
constexpr long kLargeReceiveBuffer = 256 * 1024;
constexpr std::size_t kLargeReceiveBuffers = 4;
constexpr std::uint64_t kLargeReceiveFrom = 16 << 20;
// A download paced at this rate or below hashes each block on the thread
// that receives it, while the block is still in that core's cache: handed to
// a lane of its own, a block read in bursts off a held-back socket cost a
// tenth more CPU per GiB than the same download unpaced. The receiving
// thread hashes at well over this rate (about 950 MB/s beside the receiving
// where SHA-256 has the CPU's instructions), so the pace still holds.
constexpr std::uint64_t kHashWhereReceivedUpTo = std::uint64_t{512} << 20;

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};

// What another request may get past: a connection refused, reset or timed
// out, a stall, a body cut short of its Content-Length, a server error that
// is not about the request itself.
bool is_transient(CURLcode result, long http_code) {
    switch (result) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_PARTIAL_FILE:
            return true;
        case CURLE_HTTP_RETURNED_ERROR:
            return http_code >= 500 && http_code <= 599 && http_code != 501 && http_code != 505;
        default:
            return false;
    }
}

// Failures of the proxy itself, when one is used: it cannot be reached, it
// refused the tunnel, or it asks for credentials (407 to a plain request).
bool about_the_proxy(CURLcode result, long code, long connect_code) {
    return result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_CONNECT ||
           result == CURLE_PROXY || (connect_code != 0 && connect_code != 200) || code == 407;
}

// The last answer's header `name`; empty when it has none.
std::string header_of(CURL* easy, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
    return header->value;
}

// What names this version of the image for If-Range: a strong ETag (a weak
// one may not be used there), else Last-Modified.
std::string validator_of(CURL* easy) {
    if (std::string etag = header_of(easy, "ETag"); !etag.empty() && !etag.starts_with("W/")) {
        return etag;
    }
    return header_of(easy, "Last-Modified");
}

// The first byte of a Content-Range "bytes FIRST-LAST/LENGTH"; none when
// it is not one.
std::optional<std::uint64_t> range_start(const std::string& content_range) {
    std::string_view text(content_range);
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    std::uint64_t first = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), first);
    if (error != std::errc() || end == text.data() || end == text.data() + text.size() ||
        *end != '-') {
        return std::nullopt;
    }
    return first;
}

// One download: its easy handle and the filling block belong to its curl
// thread; the draft writer takes the blocks from there, on the disk pool.
class Transfer final : public DownloadHandle,
                       public CurlTransfer,
                       public std::enable_shared_from_this<Transfer> {
  public:
    Transfer(DownloadSpec spec, std::function<void(DownloadOutcome)> done, BlockCache& blocks,
             BlockingPool& disk);
    /// Once the writer exists (it holds hooks back to this transfer).
    void connect_writer();

    void abort() noexcept override;
    /// Before the curl thread first sees it.
    void set_owner(CurlThread& owner) noexcept { owner_ = &owner; }
    /// Before the curl thread first sees it.
    void use_large_buffer() noexcept { large_buffer_ = true; }
    /// Ends it at once with `error` (nothing of it runs).
    void finish_now(std::string error) { writer_->finish_now(std::move(error)); }

    // ---- curl thread ----
    bool attach(CURLM* multi) override;
    void detach(CURLM* multi, CURLcode result) override;
    void flush_if_idle(TimePoint now) override;
    bool aborted() const noexcept override { return writer_->aborted(); }
    void abort_quietly() noexcept override { writer_->abort(); }
    CURL* easy() const noexcept override { return easy_.get(); }

  private:
    std::size_t on_body(const char* data, std::size_t size);
    /// Once the answer's head is in: does its body continue the draft, start
    /// it again, or is it no image at all (false, with the error kept)?
    bool take_answer();
    /// A 206 whose body ended before the image's last byte: the text.
    std::optional<std::string> short_of_the_image() const;
    /// A 416 to a request for the bytes after the image's size: the draft
    /// holds every byte already.
    bool holds_the_image_already(CURLcode result, long code) const;
    /// False (with the error kept) when the body outgrows its limit.
    bool within_limit(std::size_t size);
    void hand_over_filling();
    /// libcurl's text, naming the proxy when the proxy failed, with every
    /// password in it masked.
    std::string public_error(std::string error, CURLcode result, long code,
                             long connect_code) const;
    /// On the disk thread: a block came back; resume a paused transfer.
    void block_done();

    /// The pace of its own, while it limits.
    sync::Pacer* own_pace() const noexcept {
        return spec_.rate_limit && spec_.rate_limit->limited() ? spec_.rate_limit.get() : nullptr;
    }
    bool paced() const noexcept { return own_pace() != nullptr || spec_.options.pace; }
    /// The bytes per second of the slower pace; only when paced.
    std::uint64_t slowest_pace() const noexcept;
    /// False when the chunk must wait for its turn (the transfer pauses and
    /// is resumed at that turn, which was booked once).
    bool its_turn(std::size_t size);

    DownloadSpec spec_;
    std::function<void(DownloadOutcome)> done_;
    BlockCache& blocks_;
    BlockingPool& disk_;
    std::shared_ptr<DraftWriter> writer_;
    CurlThread* owner_ = nullptr;
    bool large_buffer_ = false;

    // Asked for: the bytes from `resume_from_` on, of the version `validator_` names.
    std::uint64_t resume_from_ = 0;
    std::string resume_validator_;

    // Curl thread.
    std::unique_ptr<CURL, EasyDeleter> easy_;
    RequestStrings request_strings_;
    bool answered_ = false;
    std::uint64_t body_from_ = 0;  // where this answer's body goes in the image
    bool partial_ = false;         // the answer is a 206 continuing the draft
    std::array<char, CURL_ERROR_SIZE> error_text_{};
    BlockCache::Block filling_;
    std::size_t filled_ = 0;
    std::uint64_t received_ = 0;
    TimePoint last_data_ = std::chrono::steady_clock::now();
    bool booked_ = false;  // the chunk in hand has its turn
    TimePoint turn_{};

    // Shared with the disk side.
    std::atomic<int> blocks_out_{0};
    std::atomic<bool> paused_{false};
};

Transfer::Transfer(DownloadSpec spec, std::function<void(DownloadOutcome)> done, BlockCache& blocks,
                   BlockingPool& disk)
    : spec_(std::move(spec)), done_(std::move(done)), blocks_(blocks), disk_(disk) {
    if (spec_.resume && spec_.resume->offset > 0) {
        resume_from_ = spec_.resume->offset;
        resume_validator_ = spec_.resume->validator;
    }
}

std::uint64_t Transfer::slowest_pace() const noexcept {
    std::uint64_t rate = std::numeric_limits<std::uint64_t>::max();
    if (own_pace() != nullptr) rate = std::min(rate, own_pace()->rate());
    if (spec_.options.pace) rate = std::min(rate, spec_.options.pace->rate());
    return rate;
}

bool Transfer::its_turn(std::size_t size) {
    const auto now = std::chrono::steady_clock::now();
    if (!booked_) {
        turn_ = now + sync::book_both(own_pace(), spec_.options.pace.get(), size, now);
        booked_ = true;
    }
    if (now >= turn_) return true;
    owner_->resume_at(shared_from_this(), turn_);
    return false;
}

void Transfer::connect_writer() {
    // The hooks hold this transfer until the writer is done: an abort still
    // reaches a download whose last blocks are being written.
    DraftWriter::Hooks hooks;
    hooks.progress = std::move(spec_.progress);
    hooks.counted = spec_.options.counted;
    hooks.block_done = [self = shared_from_this()] {
        self->block_done();
    };
    hooks.done = std::move(done_);
    const auto hashing = paced() && slowest_pace() <= kHashWhereReceivedUpTo
                             ? DraftWriter::Hashing::AsHandedOver
                             : DraftWriter::Hashing::OnALane;
    writer_ = std::make_shared<DraftWriter>(spec_.draft, disk_, std::move(hooks),
                                            std::move(spec_.resume), hashing);
}

void Transfer::abort() noexcept {
    if (writer_->aborted()) return;
    writer_->abort();
    if (owner_ != nullptr) owner_->remove(shared_from_this());
}

void Transfer::block_done() {
    --blocks_out_;
    if (paused_.exchange(false) && owner_ != nullptr) owner_->resume(shared_from_this());
}

bool Transfer::attach(CURLM* multi) {
    easy_.reset(curl_easy_init());
    if (!easy_) {
        writer_->fail("failed to initialise the HTTP client");
        return false;
    }
    if (writer_->failed()) return false;
    CURL* e = easy_.get();
    long receive_buffer = large_buffer_ ? kLargeReceiveBuffer : 0;
    std::uint64_t min_rate = spec_.options.min_rate;
    if (paced()) {
        // Reads no larger than the pace's slice, so that it holds over short
        // windows too (libcurl's least buffer is 1 KiB); and a pace below the
        // stall's least rate must not make a stall of its own.
        const std::size_t most = large_buffer_ ? kLargeReceiveBuffer : CURL_MAX_WRITE_SIZE;
        const std::size_t slice = sync::slice_of(own_pace(), spec_.options.pace.get(), most);
        receive_buffer = static_cast<long>(std::clamp<std::size_t>(slice, 1024, most));
        min_rate = std::min(min_rate, slowest_pace() / 2);
    }
    shape_request(e,
                  {.url = spec_.url,
                   .options = spec_.options,
                   .resume_from = resume_from_,
                   .validator = resume_validator_,
                   .receive_buffer = receive_buffer,
                   .min_rate = min_rate},
                  request_strings_);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text_.data());
    curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<CurlTransfer*>(this));
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION,
        +[](char* data, std::size_t, std::size_t size, void* user) -> std::size_t {
            return static_cast<Transfer*>(user)->on_body(data, size);
        });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (const CURLMcode added = curl_multi_add_handle(multi, e); added != CURLM_OK) {
        writer_->fail(curl_multi_strerror(added));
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
        if (announced > 0 && static_cast<std::uint64_t>(announced) > limit.max - body_from_) {
            writer_->fail(fmt::format(
                "Content-Length {} is more than {} bytes: the announced size {} plus {}",
                body_from_ + static_cast<std::uint64_t>(announced), limit.max, limit.announced,
                limit.max - limit.announced));
            return false;
        }
    }
    if (body_from_ + received_ + size > limit.max) {
        writer_->fail(fmt::format("body runs past {} bytes: the announced size {} plus {}",
                                  limit.max, limit.announced, limit.max - limit.announced));
        return false;
    }
    return true;
}

// Copies the chunk into the filling block, handing full blocks to the disk;
// pauses the transfer, before taking anything, when the disk is behind.
std::size_t Transfer::on_body(const char* data, std::size_t size) {
    const std::size_t whole = size;
    if (writer_->aborted() || writer_->failed()) return 0;
    if (!answered_ && !take_answer()) return 0;
    last_data_ = std::chrono::steady_clock::now();
    if (paced() && !its_turn(size)) return CURL_WRITEFUNC_PAUSE;
    const bool needs_block = !filling_ || filled_ + size > BlockCache::kBlockSize;
    if (needs_block && blocks_out_.load() >= kBlocksPerDownload) {
        paused_.store(true);
        // The disk may have returned a block meanwhile and missed the flag.
        if (blocks_out_.load() >= kBlocksPerDownload) return CURL_WRITEFUNC_PAUSE;
        paused_.store(false);
    }
    // Counted once taken: a paused chunk comes again.
    if (!within_limit(size)) return 0;
    received_ += size;
    while (size > 0) {
        if (!filling_) {
            auto block = blocks_.take();
            if (!block) {
                writer_->fail(fmt::format("map a transfer block: {}", block.error().message()));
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
        if (filled_ == BlockCache::kBlockSize) hand_over_filling();
    }
    booked_ = false;  // the next chunk books a turn of its own
    return whole;
}

bool Transfer::take_answer() {
    answered_ = true;
    long code = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    if (resume_from_ == 0 || code == 200) {
        // The whole image: a retry after it asks for what this version lacks.
        writer_->start_body(false, validator_of(easy_.get()));
        return true;
    }
    if (code != 206) {
        writer_->fail(fmt::format("HTTP {} to a request for bytes {}-", code, resume_from_));
        return false;
    }
    const std::string content_range = header_of(easy_.get(), "Content-Range");
    if (range_start(content_range) != resume_from_) {
        writer_->fail(fmt::format("HTTP 206 with Content-Range '{}' to a request for bytes {}-",
                                  content_range, resume_from_));
        return false;
    }
    body_from_ = resume_from_;
    partial_ = true;
    writer_->start_body(true, resume_validator_);
    return true;
}

std::optional<std::string> Transfer::short_of_the_image() const {
    if (!partial_ || !spec_.limit) return std::nullopt;
    const std::uint64_t reached = body_from_ + received_;
    if (reached >= spec_.limit->announced) return std::nullopt;
    return fmt::format("HTTP 206 ended at byte {} of {}", reached, spec_.limit->announced);
}

bool Transfer::holds_the_image_already(CURLcode result, long code) const {
    return result == CURLE_HTTP_RETURNED_ERROR && code == 416 && resume_from_ > 0 && spec_.limit &&
           resume_from_ == spec_.limit->announced;
}

void Transfer::flush_if_idle(std::chrono::steady_clock::time_point now) {
    if (filling_ && filled_ > 0 && now - last_data_ >= CurlThread::kIdleFlush) hand_over_filling();
}

void Transfer::detach(CURLM* multi, CURLcode result) {
    std::string error;
    bool transient = false;
    if (result != CURLE_OK) {
        error = error_text_[0] != '\0' ? std::string(error_text_.data())
                                       : std::string(curl_easy_strerror(result));
        long code = 0;
        long connect_code = 0;
        if (easy_) {
            curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
            curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
        }
        transient = is_transient(result, code);
        error = public_error(std::move(error), result, code, connect_code);
        if (holds_the_image_already(result, code)) {
            // Nothing is left to send: the draft is checked as it stands.
            error.clear();
            writer_->start_body(true, resume_validator_);
        }
    } else {
        if (easy_ && !answered_ && !writer_->aborted()) take_answer();  // an empty body too
        if (auto short_by = short_of_the_image()) {
            // A range answer may end early (a cap of the server's): the rest
            // is asked for again, as after a cut.
            error = std::move(*short_by);
            transient = true;
        }
    }
    if (easy_ && multi != nullptr) curl_multi_remove_handle(multi, easy_.get());
    easy_.reset();
    if (filling_ && filled_ > 0 && !writer_->aborted()) hand_over_filling();
    filling_ = BlockCache::Block();
    writer_->finish(std::move(error), transient);
}

std::string Transfer::public_error(std::string error, CURLcode result, long code,
                                   long connect_code) const {
    const ProxySettings& proxies = spec_.options.proxies;
    if (const std::string& proxy = proxies.used_for(spec_.url);
        !proxy.empty() && about_the_proxy(result, code, connect_code)) {
        error = connect_code != 0 && connect_code != 200
                    ? fmt::format("proxy {}: HTTP {} to CONNECT", redact_proxy(proxy), connect_code)
                    : fmt::format("proxy {}: {}", redact_proxy(proxy), error);
    }
    return mask_proxy_in(error, proxies.for_url(spec_.url));
}

void Transfer::hand_over_filling() {
    writer_->write(std::move(filling_), std::exchange(filled_, 0));
}

}  // namespace

void init_http_client() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- DownloadEngine ----

asio::execution_context::id DownloadEngine::id;

// The draft writers' lanes hash (CPU) and write (often waiting while the
// kernel throttles dirty pages), so a small host keeps more lanes moving
// than it has CPUs: on two, 8 threads served 64 downloads 1.09x faster, at
// less CPU and a lane's blocks queued for less long, than 2 did.
constexpr unsigned kFewestDiskThreads = 8;

struct DownloadEngine::Impl {
    explicit Impl(asio::execution_context& context)
        : blocks(asio::use_service<BlockCache>(context)),
          threads(std::max(1u, usable_cores() / 2)),
          disk(std::max(kFewestDiskThreads, usable_cores())) {}

    BlockCache& blocks;
    mutable std::mutex mutex;
    // Started on first use, each once; the least busy takes a new download.
    std::vector<std::unique_ptr<CurlThread>> threads;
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
    // A paced download whose slice is smaller reads in its slices instead.
    const std::size_t slice = std::min(
        spec.rate_limit && spec.rate_limit->limited() ? spec.rate_limit->slice() : SIZE_MAX,
        spec.options.pace ? spec.options.pace->slice() : SIZE_MAX);
    const bool large_image = spec.limit && spec.limit->announced >= kLargeReceiveFrom &&
                             spec.url.starts_with("http://") &&
                             slice >= static_cast<std::size_t>(kLargeReceiveBuffer);
    auto transfer =
        std::make_shared<Transfer>(std::move(spec), std::move(done), impl_->blocks, impl_->disk);
    transfer->connect_writer();
    CurlThread* chosen = nullptr;
    std::string refused;
    {
        const std::lock_guard lock(impl_->mutex);
        std::size_t least = std::numeric_limits<std::size_t>::max();
        std::size_t running = 0;
        for (auto& slot : impl_->threads) {
            if (slot) running += slot->load.load();
        }
        if (large_image && running < kLargeReceiveBuffers) transfer->use_large_buffer();
        for (auto& slot : impl_->threads) {
            if (!slot) {
                auto fresh = std::make_unique<CurlThread>();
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
