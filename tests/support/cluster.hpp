#pragma once
// A RabbitMQ cluster of throwaway nodes on loopback: one private epmd, one
// cookie, the others joined to the first, and "dispatch" and "event" as
// quorum queues replicated on every node.

#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "amqp_client.hpp"
#include "ports.hpp"
#include "rabbitmq_node.hpp"

namespace quarn::test {

class RabbitCluster {
  public:
    explicit RabbitCluster(std::size_t size = 3) {
        std::random_device random;
        membership_.epmd_port = free_port();
        membership_.cookie = "QUARNTEST" + std::to_string(random()) + std::to_string(random());
        for (std::size_t i = 0; i < size; ++i) nodes_.push_back(RabbitNode::member(membership_));
        RabbitNode& first = *nodes_.front();
        first.set_up_access();  // the others take it from the first as they join
        for (std::size_t i = 1; i < size; ++i) {
            RabbitNode& joining = *nodes_[i];
            if (joining.ctl("stop_app") != 0 ||
                joining.ctl("join_cluster " + first.nodename()) != 0 ||
                joining.ctl("start_app") != 0) {
                throw std::runtime_error("a node did not join the test cluster");
            }
        }
        tools::AmqpClient client("127.0.0.1", first.port(), user(), password());
        for (const char* queue : {"dispatch", "event"}) client.declare_quorum(queue);
    }
    ~RabbitCluster() {
        for (auto& n : nodes_) n->stop();
        std::system(
            ("epmd -port " + std::to_string(membership_.epmd_port) + " -kill >/dev/null 2>&1")
                .c_str());
    }
    RabbitCluster(const RabbitCluster&) = delete;
    RabbitCluster& operator=(const RabbitCluster&) = delete;

    RabbitNode& node(std::size_t i) { return *nodes_.at(i); }
    std::size_t size() const noexcept { return nodes_.size(); }
    const std::string& user() const { return nodes_.front()->user(); }
    const std::string& password() const { return nodes_.front()->password(); }

    /// AMQP_HOST for the service: every node, "127.0.0.1:{port}" each.
    std::string hosts() const {
        std::string out;
        for (const auto& n : nodes_) {
            if (!out.empty()) out += ',';
            out += "127.0.0.1:";
            out += std::to_string(n->port());
        }
        return out;
    }

  private:
    RabbitNode::Membership membership_;
    std::vector<std::unique_ptr<RabbitNode>> nodes_;
};

}  // namespace quarn::test
