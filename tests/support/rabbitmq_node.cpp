#include "rabbitmq_node.hpp"

#include "ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarn::test {

namespace {

// The server's own scripts: Debian keeps them in /usr/lib/rabbitmq/bin
// behind wrappers in /usr/sbin that switch to the rabbitmq user and its home
// (the scripts honour the environment as given); FreeBSD's port installs
// them in /usr/local/sbin. QP_RABBITMQ_BIN names another place.
std::string rabbitmq_bin() {
    std::vector<std::string> candidates{"/usr/lib/rabbitmq/bin", "/usr/local/lib/rabbitmq/bin",
                                        "/usr/local/sbin", "/usr/sbin"};
    if (const char* chosen = std::getenv("QP_RABBITMQ_BIN"))
        candidates.insert(candidates.begin(), chosen);
    for (const auto& dir : candidates) {
        if (::access((dir + "/rabbitmq-server").c_str(), X_OK) == 0 &&
            ::access((dir + "/rabbitmqctl").c_str(), X_OK) == 0) {
            return dir + "/";
        }
    }
    throw std::runtime_error("no RabbitMQ server found (set QP_RABBITMQ_BIN)");
}

const std::string& bin() {
    static const std::string dir = rabbitmq_bin();
    return dir;
}

std::string random_password() {
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 24; ++i) out += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
    return out;
}

}  // namespace

RabbitNode& RabbitNode::shared() {
    static RabbitNode node;
    return node;
}

void RabbitNode::make_certificates() {
    // A CA and a server certificate whose only name is the address 127.0.0.1.
    const std::string tls = (dir_ / "tls").string();
    std::filesystem::create_directories(tls);
    write_file(dir_ / "tls" / "san.ext", "subjectAltName = IP:127.0.0.1\n");
    run_quietly(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quarn-broker-ca -keyout " +
        tls + "/ca.key -out " + tls + "/ca.crt");
    run_quietly("openssl req -newkey rsa:2048 -nodes -subj /CN=quarn-broker -keyout " + tls +
                "/server.key -out " + tls + "/server.csr");
    run_quietly("openssl x509 -req -days 2 -in " + tls + "/server.csr -CA " + tls +
                "/ca.crt -CAkey " + tls + "/ca.key -CAcreateserial -extfile " + tls +
                "/san.ext -out " + tls + "/server.crt");
}

RabbitNode::RabbitNode() : password_(random_password()) {
    write_file(dir_ / "enabled_plugins", "[].\n");
    make_certificates();
    start_on_free_ports();
    set_up_access();
    for (const char* queue : {"dispatch", "event"}) {
        if (!declare_queue(queue)) throw std::runtime_error("cannot declare a queue");
    }
}

RabbitNode::RabbitNode(const Membership& membership)
    : password_(random_password()), membership_(membership) {
    write_file(dir_ / "enabled_plugins", "[].\n");
    // Read from the node's home by the server and by rabbitmqctl alike.
    write_file(dir_ / ".erlang.cookie", membership.cookie);
    std::filesystem::permissions(dir_ / ".erlang.cookie", std::filesystem::perms::owner_read);
    make_certificates();
    start_on_free_ports();
}

// A port can still be taken between choosing it and the node binding it;
// a node that does not come up is tried again on other ports.
void RabbitNode::start_on_free_ports() {
    std::string why;
    for (int attempt = 0; attempt < 3 && !server_; ++attempt) {
        choose_ports();
        why = launch();
    }
    if (!server_) throw std::runtime_error("the test broker did not start: " + why);
}

void RabbitNode::set_up_access() const {
    const std::string v = "pellofin_vhost";
    if (ctl("add_vhost " + v) != 0 || ctl("add_user " + user_ + " " + password_) != 0 ||
        ctl("set_permissions -p " + v + " " + user_ + " '.*' '.*' '.*'") != 0) {
        throw std::runtime_error("cannot set up the test broker");
    }
}

std::unique_ptr<RabbitNode> RabbitNode::member(const Membership& membership) {
    return std::unique_ptr<RabbitNode>(new RabbitNode(membership));
}

std::string RabbitNode::nodename() const {
    return "quarn-test-" + std::to_string(port_) + "@localhost";
}

void RabbitNode::kill() {
    if (!server_) return;
    std::system(("pkill -KILL -f '[b]eam.smp.*" + dir_.path().string() + "'").c_str());
    server_->wait(std::chrono::seconds(30));
    server_.reset();
    wait_for_vm_exit();
}

RabbitNode::~RabbitNode() {
    stop();
    // A cluster's epmd is the cluster's to end.
    if (membership_) return;
    std::system(("epmd -port " + std::to_string(epmd_port_) + " -kill >/dev/null 2>&1").c_str());
}

void RabbitNode::choose_ports() {
    port_ = free_port();
    dist_port_ = free_port();
    tls_port_ = free_port();
    epmd_port_ = membership_ ? membership_->epmd_port : free_port();
    const std::string tls = (dir_ / "tls").string();
    write_file(dir_ / "rabbitmq.conf",
               "listeners.tcp.default = 127.0.0.1:" + std::to_string(port_) +
                   "\nlisteners.ssl.default = 127.0.0.1:" + std::to_string(tls_port_) +
                   "\nssl_options.cacertfile = " + tls + "/ca.crt\nssl_options.certfile = " + tls +
                   "/server.crt\nssl_options.keyfile = " + tls +
                   "/server.key\nssl_options.verify = verify_none\n"
                   "ssl_options.fail_if_no_peer_cert = false\nloopback_users = none\n");
}

ChildProcess::Env RabbitNode::environment() const {
    const std::string d = dir_.path().string();
    // Erlang distribution listens on every address unless told otherwise,
    // the node's and each rabbitmqctl's alike.
    const std::string loopback_only = "-kernel inet_dist_use_interface {127,0,0,1}";
    return {{"HOME", d},
            {"RABBITMQ_NODENAME", nodename()},
            {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
            {"RABBITMQ_NODE_PORT", std::to_string(port_)},
            {"RABBITMQ_DIST_PORT", std::to_string(dist_port_)},
            {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", loopback_only},
            {"RABBITMQ_CTL_ERL_ARGS", loopback_only},
            {"ERL_EPMD_ADDRESS", "127.0.0.1"},
            {"ERL_EPMD_PORT", std::to_string(epmd_port_)},
            {"RABBITMQ_MNESIA_BASE", d + "/mnesia"},
            {"RABBITMQ_LOG_BASE", d + "/log"},
            {"RABBITMQ_ENABLED_PLUGINS_FILE", d + "/enabled_plugins"},
            {"RABBITMQ_CONFIG_FILE", d + "/rabbitmq"},
            {"RABBITMQ_FEATURE_FLAGS_FILE", d + "/feature_flags"},
            {"RABBITMQ_PLUGINS_EXPAND_DIR", d + "/plugins-expand"}};
}

ChildProcess::Env RabbitNode::service_env(const std::filesystem::path& dir,
                                          const std::string& log_filter) const {
    ChildProcess::Env env{{"AMQP_HOST", "127.0.0.1"},
                          {"AMQP_PORT", std::to_string(port_)},
                          {"AMQP_USER", user_},
                          {"AMQP_PASSWORD", password_},
                          {"LOG_DIR", (dir / "logs").string()},
                          {"LOG_FILTER", log_filter},
                          {"PATH", "/usr/bin:/bin"},
                          {"SPOOL_DIR", (dir / "spool").string()},
                          {"SPOOL_FREE_GAP", "0"}};
    // A sanitizer build of the service reports as the test run asks.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env[name] = value;
    }
    return env;
}

bool RabbitNode::declare_queue(const std::string& name) const {
    const std::string declare = "amqp-declare-queue -s 127.0.0.1 --port=" + std::to_string(port_) +
                                " --vhost=pellofin_vhost --username=" + user_ +
                                " --password=" + password_ + " --durable -q " + name +
                                " >/dev/null";
    return std::system(declare.c_str()) == 0;
}

int RabbitNode::ctl(const std::string& arguments) const {
    // The values go in single quotes: none holds one.
    std::string command = "env";
    for (const auto& [name, value] : environment()) command += " " + name + "='" + value + "'";
    command += " " + bin() + "rabbitmqctl -q " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RabbitNode::start() {
    if (server_) return;
    // A restart keeps the node's ports, which the service under test knows.
    std::string why;
    for (int attempt = 0; attempt < 3 && !server_; ++attempt) why = launch();
    if (!server_) throw std::runtime_error("the test broker did not start: " + why);
}

std::string RabbitNode::launch() {
    ChildProcess::Env env = environment();
    env["PATH"] = bin() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    auto server = std::make_unique<ChildProcess>(
        bin() + "rabbitmq-server", std::vector<std::string>{}, env, dir_.path(), dir_.path());
    // await_startup gives up at once while the node is not reachable yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ctl("await_startup --timeout 5") == 0) {
            server_ = std::move(server);
            return {};
        }
        if (server->wait(std::chrono::milliseconds(500))) break;
    }
    server->signal(SIGTERM);
    server->wait(std::chrono::seconds(30));
    wait_for_vm_exit();
    if (!membership_) {
        std::system(
            ("epmd -port " + std::to_string(epmd_port_) + " -kill >/dev/null 2>&1").c_str());
    }
    const std::string out = server->stdout_text() + server->stderr_text();
    return out.size() > 2000 ? out.substr(out.size() - 2000) : out;
}

// The Erlang VM is a child of the start script; its command line names the
// node's own data directory. "[b]eam" keeps the pattern from matching the
// shell that runs pkill.
void RabbitNode::pause() const {
    std::system(("pkill -STOP -f '[b]eam.smp.*" + dir_.path().string() + "'").c_str());
}

void RabbitNode::resume() const {
    std::system(("pkill -CONT -f '[b]eam.smp.*" + dir_.path().string() + "'").c_str());
}

void RabbitNode::stop() {
    if (!server_) return;
    server_->signal(SIGTERM);
    server_->wait(std::chrono::seconds(30));
    server_.reset();
    wait_for_vm_exit();
}

// The start script can end before the VM it started lets go of the node's
// ports (a loaded machine shuts the VM down slowly), and a restart on the
// same ports would then fail with eaddrinuse.
void RabbitNode::wait_for_vm_exit() const {
    const std::string pattern = "'[b]eam.smp.*" + dir_.path().string() + "'";
    for (int i = 0; i < 300; ++i) {
        if (std::system(("pgrep -f " + pattern + " >/dev/null").c_str()) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::system(("pkill -KILL -f " + pattern).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

}  // namespace quarn::test
