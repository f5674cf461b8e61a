#pragma once
// A throwaway RabbitMQ node for tests: Debian's rabbitmq-server on loopback
// ports of its own, with its own data directory, Erlang cookie and epmd, so
// tests can stop and restart it without touching any other broker. It holds
// the vhost "pellofin_vhost", a user of its own and the queues "dispatch"
// and "event".

#include <memory>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace quarn::test {

class RabbitNode {
  public:
    /// The node of this test binary, started on first use.
    static RabbitNode& shared();

    /// What the nodes of one cluster share: an epmd and an Erlang cookie.
    struct Membership {
        unsigned short epmd_port = 0;
        std::string cookie;
    };
    /// A node to join a cluster: started, with nothing set up on it (the
    /// cluster's first node holds the vhost, the user and the queues).
    static std::unique_ptr<RabbitNode> member(const Membership& membership);

    /// "quarn-test-{port}@localhost", for join_cluster.
    std::string nodename() const;
    /// Kills the node's Erlang VM (SIGKILL): a crash, not a shutdown.
    void kill();
    /// The vhost "pellofin_vhost" and the node's user with every right on it.
    void set_up_access() const;

    ~RabbitNode();
    RabbitNode(const RabbitNode&) = delete;
    RabbitNode& operator=(const RabbitNode&) = delete;

    unsigned short port() const noexcept { return port_; }
    /// The TLS listener: a certificate for 127.0.0.1 (by address only) from
    /// a CA of the node's own, in `ca_file()`.
    unsigned short tls_port() const noexcept { return tls_port_; }
    /// Erlang distribution's listener, and the node's own epmd.
    unsigned short dist_port() const noexcept { return dist_port_; }
    unsigned short epmd_port() const noexcept { return epmd_port_; }
    std::filesystem::path ca_file() const { return dir_ / "tls" / "ca.crt"; }
    const std::string& user() const noexcept { return user_; }
    const std::string& password() const noexcept { return password_; }

    void start();
    void stop();
    /// Freezes the node (SIGSTOP) so that it stops answering, and thaws it.
    void pause() const;
    void resume() const;

    /// Runs rabbitmqctl against the node; its exit status.
    int ctl(const std::string& arguments) const;

    /// The service's environment for a run against this node: logs under
    /// `dir`/logs at `log_filter`, spool in `dir`/spool with no free-space gap.
    ChildProcess::Env service_env(const std::filesystem::path& dir,
                                  const std::string& log_filter) const;

    /// Declares a durable queue in "pellofin_vhost" (it survives a restart of
    /// the node); false if that failed.
    bool declare_queue(const std::string& name) const;

  private:
    RabbitNode();
    explicit RabbitNode(const Membership& membership);
    /// The CA and the server certificate of the TLS listener.
    void make_certificates();
    void start_on_free_ports();
    ChildProcess::Env environment() const;
    void choose_ports();
    /// Starts the server and waits until it answers; what it printed if it
    /// did not (server_ stays empty then).
    std::string launch();
    /// Waits up to 30 s for the node's Erlang VM to end, then kills it.
    void wait_for_vm_exit() const;

    TempDir dir_;
    unsigned short port_ = 0;
    unsigned short dist_port_ = 0;
    unsigned short tls_port_ = 0;
    unsigned short epmd_port_ = 0;
    std::string user_ = "quarn-test";
    std::string password_;
    std::unique_ptr<ChildProcess> server_;
    std::optional<Membership> membership_;
};

}  // namespace quarn::test
