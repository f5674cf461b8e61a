/*
 * Fetches one image into a draft file and renames it once its digest matches. `download_image`
 * wraps `download_steps`, which waits for a place at the host, makes room in the spool, runs the
 * transfer with its retries, compares the digest and renames, in that order. Each wait for the
 * host, the transfer or a retry is raced against the cancel token, and a win for the token ends
 * the fetch as aborted. A failed fetch does not delete its draft here; `remove_image_files` clears
 * both names.
 */
#include "job/fetch.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "counters/metrics.hpp"
#include "quarn_observability/log.hpp"
#include "runtime/task.hpp"
#include "transfer/download.hpp"
#include "transfer/url.hpp"

namespace quarn {

namespace {

constexpr std::string_view kLogTarget = "quarn_pellofin::job::fetch";
constexpr std::uint64_t kLeastBodyMargin = 1 << 20;

using namespace asio::experimental::awaitable_operators;
using Result = std::expected<void, FetchError>;

Result failed(FailureKind kind, std::string message) {
    return std::unexpected(FetchError{FetchFailed{kind, std::move(message)}});
}

// Both parts are redacted because the text goes into the log as well as into the failure message.
std::string get_failure(const ImageSpec& image, std::string_view reason) {
    return fmt::format("GET {}: {}", redact_url(image.url), redact_text(reason));
}

// Before retry k: 2^(k-1) units, at most 30.
std::chrono::milliseconds retry_delay(std::chrono::milliseconds unit, unsigned retry) {
    constexpr unsigned kLongest = 30;
    // With a unit of 1 s, retries 1 to 5 wait 1, 2, 4, 8 and 16 s, and from retry 6 on it is 30 s.
    // The inner limit keeps the shift at 32 or less, however high the count. `retry` starts at 1.
    return unit * std::min(1u << std::min(retry - 1, 5u), kLongest);
}

asio::awaitable<Result> download_steps(ImageDownload job);

}  // namespace

// A resource the system refuses (a thread for the blocking calls) fails the
// download like any other failure, instead of leaving its job unended.
asio::awaitable<Result> download_image(ImageDownload job) {
    // Copied before `job` is moved away, for the message below.
    const std::string url = job.image.url;
    std::exception_ptr error;
    try {
        co_return co_await download_steps(std::move(job));
    } catch (...) {
        error = std::current_exception();
    }
    const auto refused = refusal_text(error);
    // Only a refused resource becomes a failed result; other exceptions go on to the caller.
    if (!refused) std::rethrow_exception(error);
    co_return failed(FailureKind::DownloadFail,
                     fmt::format("GET {}: {}", redact_url(url), *refused));
}

asio::awaitable<void> remove_image_files(BlockingExecutor blocking,
                                         std::filesystem::path final_path) {
    const std::filesystem::path draft = draft_path(final_path);
    // Captures by reference, which holds because this coroutine keeps both paths until the
    // blocking call is over. The true it returns tells a finished removal from one that could not
    // start.
    const auto remove_files = [&final_path, &draft] {
        remove_spool_file(final_path);
        remove_spool_file(draft);
        return true;
    };
    bool removed = false;
    try {
        removed = co_await run_blocking(blocking, remove_files);
    } catch (const std::system_error&) {
        // No thread for blocking calls: the two unlinks run here instead.
    }
    if (!removed) remove_files();
}

std::string digest_key(std::string_view sha256) {
    std::string out(sha256);
    // The cast matters: `tolower` is undefined for a negative char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

namespace {

// The spool, image, final path and token are references inside `job`, so the caller must keep them
// alive until this ends.
asio::awaitable<Result> download_steps(ImageDownload job) {
    const ImageSpec& image = job.image;
    // Held until the download ends, retries included.
    std::optional<sync::Gate::Ticket> place;
    // Taken before the disk check, so a download still waiting for its host does not evict cached
    // images yet. With no per-host gate there is no wait.
    if (job.download.per_host) {
        place.emplace(job.download.per_host->enter(host_key(image.url)));
        if (!place->admitted()) {
            metrics().downloads_waiting.add(1);
            auto raced = co_await (job.cancel.async_wait(asio::use_awaitable) ||
                                   place->async_wait(asio::use_awaitable));
            // Lowered before the result is looked at, so a cancelled wait leaves the gauge
            // balanced too.
            metrics().downloads_waiting.add(-1);
            if (raced.index() == 0) co_return std::unexpected(FetchError{FetchAborted{}});
        }
    }
    if (auto ready = co_await run_blocking(
            job.blocking,
            [&] {
                return prepare_spool(job.spool.dir, image.size, job.spool.free_gap, job.make_room);
            });
        !ready) {
        co_return failed(FailureKind::DiskGuard, std::move(ready.error()));
    }
    const auto draft = draft_path(job.final_path);
    QP_INFO(kLogTarget, "fetching {} ({} bytes) into spool", redact_url(image.url), image.size);

    // A body may run past its announced size, but not past the room the
    // guard checked for, or an endless one would fill the spool. A margin of
    // its own where the gap is small keeps a body a little longer than
    // announced acceptable whatever the gap.
    const std::uint64_t margin = std::max(job.spool.free_gap, kLeastBodyMargin);
    // With a gap of 0 and an announced 100 MiB, the margin is 1 MiB and the limit 101 MiB. A size
    // near the top of the range gets the largest value, since a wrapped sum would give a tiny
    // limit.
    const BodyLimit limit{image.size,
                          image.size > UINT64_MAX - margin ? UINT64_MAX : image.size + margin};
    const auto executor = co_await asio::this_coro::executor;
    // Made once, outside the loop, so that retries go on with the same pacer. The job's own pace
    // wins over the image's rate limit.
    std::shared_ptr<sync::Pacer> pace = job.pace;
    if (!pace && image.rate_limit) pace = std::make_shared<sync::Pacer>(*image.rate_limit);
    std::optional<ResumePoint> resume;
    DownloadOutcome outcome;
    // `retry` is the number of the retry that would follow this attempt. With 3 retries allowed
    // there are up to 4 attempts: the fourth failure finds 4 > 3 and ends the fetch. With 0 the
    // first failure is final.
    for (unsigned retry = 1;; ++retry) {
        DownloadSpec spec{image.url,         draft, limit, job.hooks.progress, job.download,
                          std::move(resume), pace};
        // The transfer completes even when the token wins: the race waits
        // for both sides, so nothing of this frame is used after it returns.
        auto raced = co_await (job.cancel.async_wait(asio::use_awaitable) ||
                               async_download(executor, std::move(spec), asio::use_awaitable));
        if (raced.index() == 0) co_return std::unexpected(FetchError{FetchAborted{}});
        outcome = std::get<1>(std::move(raced));
        // The transfer can also report an abort itself, without the token having won the race.
        if (outcome.status == DownloadOutcome::Status::Aborted) {
            co_return std::unexpected(FetchError{FetchAborted{}});
        }
        if (outcome.status == DownloadOutcome::Status::Done) break;
        if (!outcome.transient || retry > job.download.retries) {
            co_return failed(FailureKind::DownloadFail, get_failure(image, outcome.error));
        }
        // Set anew after each failure, as the last spec took the former value by move. Empty means
        // the next attempt starts from byte 0.
        resume = std::move(outcome.resume);
        const auto delay = retry_delay(job.download.retry_unit, retry);
        QP_WARN(kLogTarget, "{}; retry {} of {} from byte {} in {:g} s",
                get_failure(image, outcome.error), retry, job.download.retries,
                resume ? resume->offset : 0, std::chrono::duration<double>(delay).count());
        metrics().download_retries.add();
        // The pause is raced as well, so a cancel does not have to sit out a delay of up to 30
        // units.
        asio::steady_timer pause(executor, delay);
        auto woke = co_await (job.cancel.async_wait(asio::use_awaitable) ||
                              pause.async_wait(asio::use_awaitable));
        if (woke.index() == 0) co_return std::unexpected(FetchError{FetchAborted{}});
    }

    if (job.hooks.verifying) job.hooks.verifying();
    const std::string expected = digest_key(image.sha256);
    // Both sides are lower case, so an announced digest in capitals still matches. A mismatch is
    // final: the retry loop is already over.
    if (expected != outcome.sha256_hex) {
        co_return failed(FailureKind::Sha256Mismatch,
                         fmt::format("expected {}, got {}", expected, outcome.sha256_hex));
    }
    // Comes after the digest check, so this fetch gives the final name only to a file whose digest
    // matched. The error code form turns a failed rename into a result instead of an exception.
    auto renamed = co_await run_blocking(job.blocking, [&]() -> std::error_code {
        std::error_code ec;
        std::filesystem::rename(draft, job.final_path, ec);
        return ec;
    });
    if (renamed) {
        co_return failed(FailureKind::DownloadFail,
                         fmt::format("rename spool draft to final: {}", renamed.message()));
    }
    co_return Result{};
}

}  // namespace

}  // namespace quarn
