#pragma once
// A pool receiver for tests: accepts TCP connections on a loopback address
// and reads each until the sender half-closes, or misbehaves on purpose.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quarn::test {

class TcpReceiver {
  public:
    enum class Mode {
        Read,         // read everything until the sender's half-close
        SlowRead,     // read at most 256 KiB every 10 ms
        NeverRead,    // accept and hold the connection, reading nothing
        CloseAtOnce,  // accept and close
        Gated,        // accept and read nothing until release(), then read all
    };

    explicit TcpReceiver(Mode mode = Mode::Read, const std::string& address = "127.0.0.1");
    ~TcpReceiver();
    TcpReceiver(const TcpReceiver&) = delete;
    TcpReceiver& operator=(const TcpReceiver&) = delete;

    unsigned short port() const noexcept { return port_; }

    /// Waits (bounded) until `count` connections were read to their end and
    /// returns what each carried, in the order they ended.
    std::vector<std::string> wait_for(std::size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));

    /// Gated: starts reading every held connection and the ones to come.
    void release();

    /// Connections accepted so far.
    std::size_t accepted() const;

    /// Bytes read so far, over every connection.
    std::uint64_t received() const;

    /// NeverRead and Gated: bytes that arrived on the held connections and
    /// wait unread in the kernel.
    std::uint64_t unread() const;

    /// NeverRead and Gated: whether a sender's writes are blocked, that is
    /// the held connections hold data that stopped growing (polled, bounded).
    bool wait_until_blocked(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct State;

  private:
    std::unique_ptr<State> state_;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace quarn::test
