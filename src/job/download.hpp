#pragma once
// One HTTP(S) download into a draft file, hashing each chunk before it is
// written. The transfer runs on a thread of its own (libcurl's multi
// interface, woken at once by `abort`), and the file writes on a second one,
// so receiving and hashing overlap with writing. Worker threads never block.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <thread>

namespace quarn {

struct DownloadOptions {
    /// Less than a byte per second for this long fails the transfer with
    /// libcurl's own text; zero: no limit.
    std::chrono::seconds stall_timeout{300};
};

class Download {
  public:
    enum class Status { Done, Aborted, Failed };

    struct Outcome {
        Status status = Status::Failed;
        std::string error;       // Failed: the text after "GET {url}: "
        std::string sha256_hex;  // Done: lower-case digest of every byte written
        std::uint64_t bytes = 0;
    };

    /// `progress` gets the byte count after each write, on the writer thread.
    static std::shared_ptr<Download> create(std::string url, std::filesystem::path draft,
                                            std::function<void(std::uint64_t)> progress,
                                            DownloadOptions options = {});
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    /// Stops the transfer at its next wait; safe from any thread, any time.
    void abort() noexcept;

    /// Runs the whole transfer on the calling thread.
    Outcome run();

    /// Runs `body` on the download's own thread. The destructor aborts the
    /// transfer and joins that thread, so once the owner lets go of the
    /// download nothing of it runs any more. A thread the system refuses is
    /// reported as the system's text, and `body` is not run.
    std::expected<void, std::string> start_thread(std::function<void()> body);

private:
    struct Impl;
    explicit Download(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

/// Creates or truncates a draft for writing: never through a link, never a
/// file that is not regular or that shares its data with another name. The
/// error is the system's text.
std::expected<int, std::string> open_draft_file(const std::filesystem::path& path);

/// Makes libcurl ready for use from many threads; idempotent.
void init_http_client();

/// Runs `download` on its own thread and completes with its Outcome on the
/// caller's executor. Cancelling the operation aborts the transfer; it still
/// completes only once the transfer has stopped. The caller keeps `download`
/// alive until the operation completes.
template <class Token>
auto async_download(const std::shared_ptr<Download>& download, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<Token, void(Download::Outcome)>(
        [](auto handler, std::shared_ptr<Download> d) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.template emplace<std::function<void(asio::cancellation_type)>>(
                    [weak = std::weak_ptr<Download>(d)](asio::cancellation_type type) {
                        if (type == asio::cancellation_type::none) return;
                        if (auto alive = weak.lock()) alive->abort();
                    });
            }
            auto home = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            // The thread holds no reference of its own: the owner's, joined
            // on release, keeps the download alive while it runs. A refused
            // thread fails this download alone.
            auto done = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
            auto started = d->start_thread([raw = d.get(), done, home]() mutable {
                Download::Outcome outcome = raw->run();
                asio::post(home, asio::append(std::move(**done), std::move(outcome)));
            });
            if (!started) {
                Download::Outcome refused;
                refused.error = fmt::format("start download thread: {}", started.error());
                asio::post(home, asio::append(std::move(**done), std::move(refused)));
            }
        },
        token, download);
}

}  // namespace quarn
