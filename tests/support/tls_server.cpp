/*
 * Builds throwaway certificates with the openssl command, then runs openssl s_server on a free
 * loopback port and waits until it accepts connections. serve() writes files into the www
 * directory the server works from, and url() names them by address and port. The constructor
 * throws if a certificate command fails or no attempt yields a listening server.
 */
#include "tls_server.hpp"

#include "ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace quarn::test {

TlsServer::TlsServer(bool trusted_ca, const std::vector<std::string>& extra) {
    const std::string d = dir_.path().string();
    std::filesystem::create_directory(dir_ / "www");
    write_file(dir_ / "san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run_quietly(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=quarn-test-ca -keyout " + d +
        "/ca.key -out " + d + "/ca.crt");
    run_quietly("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d +
                "/server.key -out " + d + "/server.csr");
    if (trusted_ca) {
        run_quietly("openssl x509 -req -days 1 -in " + d + "/server.csr -CA " + d +
                    "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -extfile " + d +
                    "/san.ext -out " + d + "/server.crt");
    } else {
        // Signed with its own key, so ca.crt, which is created in both cases, does not vouch for
        // this certificate.
        run_quietly("openssl x509 -req -days 1 -in " + d + "/server.csr -signkey " + d +
                    "/server.key -extfile " + d + "/san.ext -out " + d + "/server.crt");
    }
    // The port may be taken between free_port() and the server's bind, so a failed start is
    // repeated on a new port. The arguments are rebuilt each time because they name the port and
    // are moved into the child.
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
        port_ = free_port();
        std::vector<std::string> args{"s_server",
                                      "-quiet",
                                      "-WWW",
                                      "-accept",
                                      "127.0.0.1:" + std::to_string(port_),
                                      "-cert",
                                      d + "/server.crt",
                                      "-key",
                                      d + "/server.key"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto child = std::make_unique<ChildProcess>("/usr/bin/openssl", std::move(args),
                                                    ChildProcess::Env{}, dir_ / "www", dir_.path());
        // Only a child whose port answers within five seconds is kept; otherwise its handle is
        // dropped at the end of this pass.
        if (eventually([&] { return accepts(port_); }, std::chrono::seconds(5))) {
            server_ = std::move(child);
        }
    }
    if (!server_) throw std::runtime_error("openssl s_server did not start");
}

// Members go in reverse order, so the server's handle is destroyed before the directory it serves
// from.
TlsServer::~TlsServer() = default;

void TlsServer::serve(const std::string& name, const std::string& body) {
    write_file(dir_ / "www" / name, body);
}

std::string TlsServer::url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

}  // namespace quarn::test
