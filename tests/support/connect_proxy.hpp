#pragma once
// An HTTP proxy for tests on 127.0.0.1 that only tunnels: it answers
// CONNECT to a numeric address, relays the bytes both ways, and keeps the
// targets it was asked for; or, asking for credentials, answers every
// request with 407.

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quarn::test {

class ConnectProxy {
  public:
    enum class Answer { Tunnel, AskForCredentials };
    explicit ConnectProxy(Answer answer = Answer::Tunnel);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    /// "http://127.0.0.1:{port}"
    std::string url() const;
    /// "host:port" of every CONNECT so far, in order.
    std::vector<std::string> targets() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace quarn::test
