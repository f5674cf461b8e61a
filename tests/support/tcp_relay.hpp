#pragma once
// A TCP relay on 127.0.0.1 to one fixed target, whose connections a test
// can cut at once, as a network that drops them would: each side is reset,
// with whatever was in flight lost.

#include <cstddef>
#include <memory>
#include <thread>

namespace quarn::test {

class TcpRelay {
  public:
    explicit TcpRelay(unsigned short target_port);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    unsigned short port() const;
    /// Resets every connection relayed now; returns how many there were.
    std::size_t cut();
    /// Connections accepted so far.
    std::size_t accepted() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace quarn::test
