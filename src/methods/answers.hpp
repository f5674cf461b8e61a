#pragma once
// The answers to requests already handled, by request id: a request that
// the broker delivers again (after a connection broke before its
// acknowledgement, or a dispatcher sent it again) gets the first one's
// response, and starts no second job.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "methods/uuid.hpp"
#include "quarn_sync/channel.hpp"

namespace quarn {

struct AnswerLimits {
    /// How long an answer is kept after it was given.
    std::chrono::seconds keep{900};
    /// How many answers are kept at most; the oldest go first.
    std::size_t most = 10000;
};

class Answers {
  public:
    using Clock = std::chrono::steady_clock;

    /// What a delivery of an id must do.
    struct Claim {
        enum class Kind {
            New,       // handle it, then `answer` or `withdraw`
            Answered,  // send `response` again
            Pending,   // another delivery is handling it: its response comes on `wait`
        };
        Kind kind = Kind::New;
        std::string response;
        std::optional<sync::Receiver<std::string>> wait;
    };

    explicit Answers(AnswerLimits limits) : limits_(limits) {}

    Claim claim(const Uuid& id, Clock::time_point now);

    /// The response to the id claimed as new; the deliveries waiting for it
    /// get it too.
    void answer(const Uuid& id, std::string response, Clock::time_point now);

    /// The id claimed as new has no response to keep (it could not be
    /// written): those waiting get none, and the next delivery is new.
    void withdraw(const Uuid& id);

    /// Answers kept (not those pending).
    std::size_t size() const;

  private:
    struct Entry {
        std::optional<std::string> response;  // none while pending
        Clock::time_point answered{};         // when given
        std::vector<sync::Sender<std::string>> waiting;
    };
    struct IdLess {
        bool operator()(const Uuid& a, const Uuid& b) const noexcept { return a.bytes < b.bytes; }
    };
    // Drops the answers past their time or beyond the count; with the lock.
    void expire(Clock::time_point now);

    AnswerLimits limits_;
    mutable std::mutex mutex_;
    std::map<Uuid, Entry, IdLess> entries_;
    // Answered ids, oldest first, with when: an id answered, expired and
    // answered again is here twice, and only the newer matches its entry.
    std::deque<std::pair<Uuid, Clock::time_point>> order_;
};

}  // namespace quarn
