/*
 * Runs transfers on one thread, in rounds: apply the queued commands, poll, let libcurl act, then
 * collect what ended. Other threads only append to `commands_` under the mutex and write a byte to
 * the pipe; the transfers, sockets and timers are touched by the running thread alone and need no
 * lock. libcurl's two callbacks just record which sockets to watch and when to call back, and the
 * next poll is built from that. A transfer stays in `active_` from its attach until its detach.
 */
#include "transfer/curl_thread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace quarn {

CurlThread::CurlThread() : multi_(curl_multi_init()) {
    int fds[2];
    // A failed pipe leaves both ends at -1, and start() reports it together with a missing multi
    // handle.
    if (::pipe(fds) == 0) {
        wake_read_ = fds[0];
        wake_write_ = fds[1];
        // Non-blocking at both ends: the loop that drains the pipe must stop once it is empty, and
        // post() must not hang on a full one.
        for (const int fd : fds) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    if (multi_) {
        curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &CurlThread::on_socket);
        curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &CurlThread::on_timer);
        curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
    }
}

CurlThread::~CurlThread() {
    // The thread polls the pipe, so it has to be joined before the ends are closed.
    stop();
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
}

std::expected<void, std::string> CurlThread::start() {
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

void CurlThread::stop() {
    // Makes a second stop, or one without a start, do nothing.
    if (!thread_.joinable()) return;
    post(Stop{});
    thread_.join();
}

int CurlThread::on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    auto& sockets = static_cast<CurlThread*>(self)->sockets_;
    if (what == CURL_POLL_REMOVE) {
        sockets.erase(socket);
    } else {
        sockets[socket] = what;
    }
    return 0;
}

int CurlThread::on_timer(CURLM*, long timeout_ms, void* self) {
    auto& due = static_cast<CurlThread*>(self)->timer_due_;
    // A negative timeout removes the timer; zero makes it due at once. The deadline is only noted,
    // because libcurl must not be called again from inside its callback.
    if (timeout_ms < 0) {
        due.reset();
    } else {
        due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
}

void CurlThread::post(Command command) {
    {
        const std::lock_guard lock(mutex_);
        // Queued before the byte is written, so a thread woken by that byte finds the command. A
        // byte written before the poll begins still ends it.
        commands_.push_back(std::move(command));
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_write_, &byte, 1);  // full: a wake is pending
}

// False once told to stop.
bool CurlThread::apply_commands() {
    std::deque<Command> taken;
    {
        const std::lock_guard lock(mutex_);
        // Taken in one go, so that the commands run without the lock and code they call may post
        // again.
        taken.swap(commands_);
    }
    for (auto& command : taken) {
        if (std::holds_alternative<Stop>(command)) return false;
        if (auto* add = std::get_if<Add>(&command)) {
            CurlTransfer* t = add->transfer.get();
            // Aborted before its turn, or not attached: it is still detached, with a null multi,
            // so that it can report its end. Whoever added it had raised `load`, which is taken
            // back here.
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

void CurlThread::end(CurlTransfer* t, CURLcode result) {
    const auto it = active_.find(t);
    // A Remove may arrive after the transfer has ended by itself; this check keeps detach and the
    // count to once per transfer.
    if (it == active_.end()) return;
    // Holds the transfer alive through detach, since the map may have had the last reference.
    auto transfer = std::move(it->second);
    active_.erase(it);
    transfer->detach(multi_.get(), result);
    --load;
}

void CurlThread::collect_ended() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        char* owner = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
        // The pointer was stored as a CurlTransfer*, and must be, for this cast to give the right
        // address. The result is passed by value because detaching the handle invalidates `msg`.
        end(reinterpret_cast<CurlTransfer*>(owner), msg->data.result);
    }
}

// Waits for the sockets libcurl watches, a command or a timer, and lets
// libcurl act on what became ready.
void CurlThread::wait_and_act() {
    // A copy of `sockets_`, as libcurl may change that map through on_socket while the results are
    // handled. The pipe takes slot 0, the sockets follow from 1.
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
    for (const auto due :
         {timer_due_, wakeups_.empty() ? std::optional<TimePoint>() : wakeups_.begin()->first}) {
        if (!due) continue;
        // The nearest deadline wins: with a timer in 40 ms and a wake in 12.3 ms, the wait goes
        // from 100 to 40 to 13. Rounding up avoids waking just too early and spinning; a deadline
        // already past gives 0.
        wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*due - now),
                          std::chrono::milliseconds(0), wait);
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
        // Cleared before the call, during which libcurl may set a new deadline that a later reset
        // would lose.
        timer_due_.reset();
        curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    }
    resume_due(now);
}

void CurlThread::resume_due(TimePoint now) {
    // Taken out first: a resumed transfer's callback may book its next wake.
    std::vector<std::shared_ptr<CurlTransfer>> due;
    while (!wakeups_.empty() && wakeups_.begin()->first <= now) {
        due.push_back(std::move(wakeups_.begin()->second));
        wakeups_.erase(wakeups_.begin());
    }
    for (const auto& t : due) {
        // A transfer that ended meanwhile is no longer active.
        if (active_.contains(t.get())) curl_easy_pause(t->easy(), CURLPAUSE_CONT);
    }
}

void CurlThread::run() {
    auto last_flush = std::chrono::steady_clock::now();
    while (apply_commands()) {
        wait_and_act();
        collect_ended();
        // The poll waits no longer than kIdleFlush, so this comes round even when no socket stirs.
        if (const auto now = std::chrono::steady_clock::now(); now - last_flush >= kIdleFlush) {
            for (auto& [t, transfer] : active_) transfer->flush_if_idle(now);
            last_flush = now;
        }
    }
    wakeups_.clear();
    // Told to stop: what still runs ends as aborted.
    for (auto& [t, transfer] : active_) {
        // Marked first, so that detach sees an aborted transfer and can drop its partial block.
        transfer->abort_quietly();
        transfer->detach(multi_.get(), CURLE_OK);
    }
    active_.clear();
}

}  // namespace quarn
