#include "amqp_client.hpp"

#include "quarn_rabbitmq/amqp_c.hpp"

#include <stdexcept>
#include <thread>

namespace quarn::tools {

namespace {

constexpr amqp_channel_t kChannel = 1;

std::string text(amqp_bytes_t bytes) {
    return bytes.len == 0 ? std::string()
                          : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

amqp_bytes_t bytes(const std::string& s) {
    return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

void check(amqp_rpc_reply_t reply, const char* what) {
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        throw std::runtime_error(std::string("AMQP test client: ") + what + " failed");
    }
}

}  // namespace

struct AmqpClient::State {
    amqp_connection_state_t conn = amqp_new_connection();
    ~State() {
        amqp_channel_close(conn, kChannel, AMQP_REPLY_SUCCESS);
        amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn);
    }
};

AmqpClient::AmqpClient(const std::string& host, unsigned short port, const std::string& user,
                       const std::string& password, const std::string& vhost)
    : state_(std::make_unique<State>()) {
    amqp_socket_t* socket = amqp_tcp_socket_new(state_->conn);
    if (socket == nullptr || amqp_socket_open(socket, host.c_str(), port) != AMQP_STATUS_OK) {
        throw std::runtime_error("AMQP test client: cannot connect");
    }
    check(amqp_login(state_->conn, vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                     user.c_str(), password.c_str()),
          "login");
    amqp_channel_open(state_->conn, kChannel);
    check(amqp_get_rpc_reply(state_->conn), "channel.open");
}

AmqpClient::~AmqpClient() = default;

void AmqpClient::publish(const std::string& queue, const std::string& body) {
    amqp_basic_properties_t props{};
    if (amqp_basic_publish(state_->conn, kChannel, amqp_empty_bytes, bytes(queue), 0, 0, &props,
                           bytes(body)) != AMQP_STATUS_OK) {
        throw std::runtime_error("AMQP test client: publish failed");
    }
}

std::optional<Message> AmqpClient::get(const std::string& queue) {
    const amqp_rpc_reply_t reply = amqp_basic_get(state_->conn, kChannel, bytes(queue), 1);
    check(reply, "basic.get");
    if (reply.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
    amqp_message_t message;
    check(amqp_read_message(state_->conn, kChannel, &message, 0), "read message");
    Message out{text(message.body), {}};
    if ((message.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) != 0) {
        out.correlation_id = text(message.properties.correlation_id);
    }
    amqp_destroy_message(&message);
    amqp_maybe_release_buffers(state_->conn);
    return out;
}

std::vector<Message> AmqpClient::take(const std::string& queue, std::size_t count,
                                      std::chrono::milliseconds timeout) {
    std::vector<Message> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (auto message = get(queue)) {
            out.push_back(std::move(*message));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return out;
}

void AmqpClient::purge(const std::string& queue) {
    amqp_queue_purge(state_->conn, kChannel, bytes(queue));
    check(amqp_get_rpc_reply(state_->conn), "queue.purge");
}

void AmqpClient::declare(const std::string& queue) {
    amqp_queue_declare(state_->conn, kChannel, bytes(queue), 0, 1, 0, 0, amqp_empty_table);
    check(amqp_get_rpc_reply(state_->conn), "queue.declare");
}

void AmqpClient::declare_quorum(const std::string& queue) {
    amqp_table_entry_t type{};
    type.key = amqp_cstring_bytes("x-queue-type");
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes("quorum");
    const amqp_table_t arguments{1, &type};
    amqp_queue_declare(state_->conn, kChannel, bytes(queue), 0, 1, 0, 0, arguments);
    check(amqp_get_rpc_reply(state_->conn), "queue.declare");
}

void AmqpClient::remove(const std::string& queue) {
    amqp_queue_delete(state_->conn, kChannel, bytes(queue), 0, 0);
    check(amqp_get_rpc_reply(state_->conn), "queue.delete");
}

}  // namespace quarn::tools
