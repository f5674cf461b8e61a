#pragma once
// At most N holders of each key at once; those beyond wait their turn,
// first come first served. A place is a `Gate::Ticket`: taken at once, it
// is in the queue or let in, and whatever ends its holder (the wait
// completes, fails, is cancelled, or never ran) its destructor gives up the
// place or the queue slot. A cancelled wait therefore never leaks a place
// that was granted while the cancellation was on its way.

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarn_sync/waiter.hpp"

namespace quarn::sync {

class Gate {
    using Signature = void(boost::system::error_code);
    struct State;

  public:
    explicit Gate(std::size_t per_key) : state_(std::make_shared<State>(per_key)) {}

    class Ticket {
      public:
        Ticket(Ticket&& other) noexcept
            : state_(std::move(other.state_)), key_(std::move(other.key_)), id_(other.id_) {}
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        ~Ticket() {
            if (state_) state_->leave(key_, id_);
        }

        /// Let in already, or still queued.
        bool admitted() const { return state_->admitted(id_); }

        /// Completes with success once let in (at once if it was), or with
        /// operation_aborted if this wait is cancelled (the ticket stays queued).
        template <boost::asio::completion_token_for<Signature> Token>
        auto async_wait(Token&& token) const {
            return boost::asio::async_initiate<Token, Signature>(
                [state = state_, id = id_](auto handler) {
                    std::unique_lock lock(state->mutex);
                    if (state->in.contains(id)) {
                        lock.unlock();
                        detail::Waiter<Signature>::park(id, std::move(handler))
                            .post(boost::system::error_code{});
                        return;
                    }
                    auto waiter = detail::Waiter<Signature>::park(id, std::move(handler));
                    detail::on_cancellation(waiter, state);
                    state->parked.emplace(id, std::move(waiter));
                },
                token);
        }

      private:
        friend class Gate;
        Ticket(std::shared_ptr<State> state, std::string key, std::uint64_t id)
            : state_(std::move(state)), key_(std::move(key)), id_(id) {}
        std::shared_ptr<State> state_;
        std::string key_;
        std::uint64_t id_;
    };

    /// A place for `key`: let in if one is free and nobody waits, else queued.
    Ticket enter(std::string key) {
        const std::uint64_t id = state_->enter(key);
        return Ticket(state_, std::move(key), id);
    }

    /// Tickets queued and not yet let in, over all keys.
    std::size_t waiting() const {
        const std::lock_guard lock(state_->mutex);
        return state_->queued;
    }

  private:
    struct Key {
        std::size_t inside = 0;
        std::deque<std::uint64_t> queue;
    };

    struct State {
        explicit State(std::size_t n) : per_key(n) {}

        const std::size_t per_key;
        std::mutex mutex;
        std::uint64_t next_id = 0;
        std::size_t queued = 0;
        std::map<std::string, Key, std::less<>> keys;
        std::set<std::uint64_t> in;  // tickets let in
        std::map<std::uint64_t, detail::Waiter<Signature>> parked;

        std::uint64_t enter(const std::string& key) {
            const std::lock_guard lock(mutex);
            const std::uint64_t id = ++next_id;
            Key& k = keys[key];
            if (k.inside < per_key && k.queue.empty()) {
                ++k.inside;
                in.insert(id);
            } else {
                k.queue.push_back(id);
                ++queued;
            }
            return id;
        }

        bool admitted(std::uint64_t id) {
            const std::lock_guard lock(mutex);
            return in.contains(id);
        }

        void leave(const std::string& key, std::uint64_t id) {
            std::vector<detail::Waiter<Signature>> woken;
            {
                const std::lock_guard lock(mutex);
                const auto found = keys.find(key);
                if (found == keys.end()) return;
                Key& k = found->second;
                if (in.erase(id) != 0) {
                    --k.inside;
                } else if (const auto at = std::ranges::find(k.queue, id); at != k.queue.end()) {
                    k.queue.erase(at);
                    --queued;
                }
                while (k.inside < per_key && !k.queue.empty()) {
                    const std::uint64_t next = k.queue.front();
                    k.queue.pop_front();
                    --queued;
                    ++k.inside;
                    in.insert(next);
                    if (auto p = parked.find(next); p != parked.end()) {
                        woken.push_back(std::move(p->second));
                        parked.erase(p);
                    }
                }
                if (k.inside == 0 && k.queue.empty()) keys.erase(found);
            }
            for (auto& w : woken) std::move(w).complete(boost::system::error_code{});
        }

        // A parked wait was cancelled: its ticket stays where it is.
        void abandon(std::uint64_t id) {
            std::unique_lock lock(mutex);
            const auto p = parked.find(id);
            if (p == parked.end()) return;
            auto waiter = std::move(p->second);
            parked.erase(p);
            lock.unlock();
            std::move(waiter).complete(boost::asio::error::operation_aborted);
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace quarn::sync
