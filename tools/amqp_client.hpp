#pragma once
// The dispatcher's side, for tests and the command-line tool: librabbitmq's
// own blocking client (not the service's), publishing requests to queues and
// taking messages off them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn::tools {

struct Message {
    std::string body;
    std::string correlation_id;
};

class AmqpClient {
  public:
    /// Connects to `host`:`port`, vhost `vhost`; throws on failure.
    AmqpClient(const std::string& host, unsigned short port, const std::string& user,
               const std::string& password, const std::string& vhost = "pellofin_vhost");
    ~AmqpClient();
    AmqpClient(const AmqpClient&) = delete;
    AmqpClient& operator=(const AmqpClient&) = delete;

    /// To the default exchange with `queue` as routing key.
    void publish(const std::string& queue, const std::string& body);
    /// One message, if the queue holds any now.
    std::optional<Message> get(const std::string& queue);
    /// Waits up to `timeout` until `count` messages were taken from `queue`.
    std::vector<Message> take(const std::string& queue, std::size_t count,
                              std::chrono::milliseconds timeout);
    void purge(const std::string& queue);
    /// A durable queue, as the service expects "dispatch" and "event" to be.
    void declare(const std::string& queue);
    /// A quorum queue, replicated on the cluster's nodes.
    void declare_quorum(const std::string& queue);
    /// Deletes `queue`, with its messages and consumers.
    void remove(const std::string& queue);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quarn::tools
