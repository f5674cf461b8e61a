#pragma once
// A thread joined when it goes out of scope (std::jthread is still
// experimental in libc++ 16, FreeBSD 14's C++ library).

#include <thread>
#include <utility>

namespace quarn::test {

class ScopedThread {
  public:
    ScopedThread() = default;
    template <class F>
    explicit ScopedThread(F&& body) : thread_(std::forward<F>(body)) {}
    ScopedThread(ScopedThread&&) noexcept = default;
    ScopedThread& operator=(ScopedThread&& other) noexcept {
        join();
        thread_ = std::move(other.thread_);
        return *this;
    }
    ~ScopedThread() { join(); }

    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::thread thread_;
};

}  // namespace quarn::test
