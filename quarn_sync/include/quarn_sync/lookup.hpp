#pragma once
// Host name look-ups that run side by side and that the waiting task may
// leave. Asio's resolver runs every look-up of an io_context on one thread,
// one after another, and cannot stop a running getaddrinfo: a name server
// that never answers then holds every connection behind it, whatever their
// deadlines. Here each look-up runs on a thread of a small pool of its own;
// a task whose deadline or abort comes first resumes at once, and the
// thread finishes the look-up alone and drops the answer. A numeric address
// needs no look-up at all. Each look-up names its owner (a job), and no
// owner runs more than a few at once: one job's names that never resolve
// hold its own look-ups, not every other job's.

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quarn_sync/waiter.hpp"

namespace quarn::sync {

namespace asio = boost::asio;

using Endpoints = std::vector<asio::ip::tcp::endpoint>;
/// The addresses in the order the system returns them, or the error's text.
using LookupResult = std::expected<Endpoints, std::string>;

namespace detail {

// The texts Asio's resolver gave for the same failures, so that messages
// stay as operators know them.
inline std::string lookup_error_text(int code, int saved_errno) {
    switch (code) {
        case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
        case EAI_NODATA:
#endif
            return asio::error::make_error_code(asio::error::host_not_found).message();
        case EAI_AGAIN:
            return asio::error::make_error_code(asio::error::host_not_found_try_again).message();
        case EAI_FAIL:
            return asio::error::make_error_code(asio::error::no_recovery).message();
        case EAI_MEMORY:
            return asio::error::make_error_code(asio::error::no_memory).message();
        case EAI_SYSTEM:
            return std::generic_category().message(saved_errno);
        default:
            return ::gai_strerror(code);
    }
}

// getaddrinfo, blocking: on a look-up thread only.
inline LookupResult lookup_now(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (code != 0) return std::unexpected(lookup_error_text(code, errno));
    Endpoints out;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        asio::ip::tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
        out.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    return out;
}

using LookupSignature = void(LookupResult);

// One look-up: queued, then resolved by a thread; its waiter may leave first.
struct Lookup : std::enable_shared_from_this<Lookup> {
    std::string host;
    std::uint16_t port = 0;
    std::string owner;
    std::mutex mutex;
    std::optional<Waiter<LookupSignature>> waiter;

    void abandon(std::uint64_t) { finish(std::unexpected(std::string("operation aborted"))); }

    // The waiter, if it is still there; at most one caller gets it.
    std::optional<Waiter<LookupSignature>> take() {
        std::optional<Waiter<LookupSignature>> taken;
        const std::lock_guard lock(mutex);
        if (waiter) {
            taken.emplace(std::move(*waiter));
            waiter.reset();
        }
        return taken;
    }
    // Completes the waiter, if it is still there, on its own executor.
    void finish(LookupResult result) {
        if (auto taken = take()) std::move(*taken).complete(std::move(result));
    }
    bool abandoned() {
        const std::lock_guard lock(mutex);
        return !waiter;
    }
};

// What the threads share with the service; it outlives the service while a
// look-up still runs.
struct LookupQueue {
    std::mutex mutex;
    std::deque<std::shared_ptr<Lookup>> queued;
    std::vector<std::shared_ptr<Lookup>> running;
    unsigned threads = 0;
    bool closed = false;

    unsigned running_for(const std::string& owner) const {
        return static_cast<unsigned>(
            std::ranges::count_if(running, [&](const auto& l) { return l->owner == owner; }));
    }
    /// The first queued look-up whose owner may run one more; end() if none.
    std::deque<std::shared_ptr<Lookup>>::iterator next_runnable(unsigned per_owner) {
        return std::ranges::find_if(
            queued, [&](const auto& l) { return running_for(l->owner) < per_owner; });
    }
    std::size_t runnable(unsigned per_owner) const {
        // Counted as the threads would take them: an owner's queue past its
        // share waits for its own look-ups, not for a thread.
        std::vector<std::pair<std::string, unsigned>> taken;
        std::size_t n = 0;
        for (const auto& l : queued) {
            auto it = std::ranges::find(taken, l->owner, &std::pair<std::string, unsigned>::first);
            if (it == taken.end()) {
                taken.emplace_back(l->owner, running_for(l->owner));
                it = std::prev(taken.end());
            }
            if (it->second < per_owner) {
                ++it->second;
                ++n;
            }
        }
        return n;
    }
};

}  // namespace detail

/// The look-up threads of one io_context: started while look-ups wait for
/// one, at most `kMaxThreads`, each leaving as soon as nothing is queued.
class LookupService : public asio::execution_context::service {
  public:
    inline static asio::execution_context::id id;
    /// Look-ups beyond this many at once wait for a thread (their owners'
    /// deadlines still end the wait).
    static constexpr unsigned kMaxThreads = 32;
    /// Look-ups of one owner running at once; its others wait for them.
    static constexpr unsigned kPerOwner = 4;

    explicit LookupService(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    void submit(const std::shared_ptr<detail::Lookup>& lookup) {
        std::string refused;
        {
            const std::lock_guard lock(queue_->mutex);
            queue_->queued.push_back(lookup);
            // Threads not resolving are about to take from the queue.
            const std::size_t free = queue_->threads - queue_->running.size();
            if (queue_->threads >= kMaxThreads || free >= queue_->runnable(kPerOwner)) return;
            try {
                std::thread([queue = queue_] { run(queue); }).detach();
                ++queue_->threads;
                return;
            } catch (const std::system_error& e) {
                // Others will take it in time; with none, it could never run.
                if (queue_->threads > 0) return;
                queue_->queued.pop_back();
                refused = e.code().message();
            }
        }
        lookup->finish(std::unexpected("start name look-up thread: " + refused));
    }

  private:
    static void run(const std::shared_ptr<detail::LookupQueue>& queue) {
        std::shared_ptr<detail::Lookup> done;
        while (true) {
            std::shared_ptr<detail::Lookup> next;
            {
                const std::lock_guard lock(queue->mutex);
                if (done) std::erase(queue->running, done);
                const auto runnable = queue->next_runnable(kPerOwner);
                if (runnable == queue->queued.end() || queue->closed) {
                    // What is left waits for its owner's running look-ups,
                    // whose threads take it when they are done.
                    --queue->threads;
                    return;
                }
                next = std::move(*runnable);
                queue->queued.erase(runnable);
                queue->running.push_back(next);
            }
            // A waiter gone already (its deadline, an abort) needs no answer.
            if (!next->abandoned()) {
                auto result = detail::lookup_now(next->host, next->port);
                // Handed over under the queue's lock, which the io_context's
                // shutdown takes too: the context is not torn down while this
                // thread queues the answer on it and lets go of its work.
                const std::lock_guard lock(queue->mutex);
                if (!queue->closed) next->finish(std::move(result));
            }
            done = std::move(next);
        }
    }

    // The io_context is going: parked waiters go with it, as Asio destroys
    // its own queued handlers, so no thread completes one on a context that
    // is gone.
    void shutdown() override {
        std::vector<std::shared_ptr<detail::Lookup>> parked;
        {
            const std::lock_guard lock(queue_->mutex);
            queue_->closed = true;
            parked.assign(queue_->queued.begin(), queue_->queued.end());
            queue_->queued.clear();
            parked.insert(parked.end(), queue_->running.begin(), queue_->running.end());
        }
        for (const auto& l : parked) static_cast<void>(l->take());
    }

    std::shared_ptr<detail::LookupQueue> queue_ = std::make_shared<detail::LookupQueue>();
};

/// Every address of `host` for `port`: a numeric address at once, a name
/// through the look-up threads of the executor's io_context, at most
/// `kPerOwner` of `owner`'s at once. Cancelling the awaiting task (a
/// deadline raced against it, an abort) ends the wait at once with
/// "operation aborted"; the look-up itself then runs out alone.
inline asio::awaitable<LookupResult> lookup_host(std::string host, std::uint16_t port,
                                                 std::string owner = {}) {
    boost::system::error_code not_numeric;
    const auto address = asio::ip::make_address(host, not_numeric);
    if (!not_numeric) co_return Endpoints{asio::ip::tcp::endpoint(address, port)};

    const auto executor = co_await asio::this_coro::executor;
    auto& service =
        asio::use_service<LookupService>(asio::query(executor, asio::execution::context));
    auto lookup = std::make_shared<detail::Lookup>();
    lookup->host = std::move(host);
    lookup->port = port;
    lookup->owner = std::move(owner);
    // The look-up goes in as an argument, not a capture: a closure that owns
    // a shared_ptr does not survive GCC 12 (the note in awaitable.hpp).
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), detail::LookupSignature>(
        [&service](auto handler, const std::shared_ptr<detail::Lookup>& pending) {
            {
                const std::lock_guard lock(pending->mutex);
                pending->waiter.emplace(
                    detail::Waiter<detail::LookupSignature>::park(0, std::move(handler)));
                detail::on_cancellation(*pending->waiter, pending);
            }
            service.submit(pending);
        },
        asio::use_awaitable, lookup);
}

}  // namespace quarn::sync
