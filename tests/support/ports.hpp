#pragma once
// Loopback ports for servers that tests start as separate programs.

#include <netinet/in.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

namespace quarn::test {

/// 127.0.0.1:`port`.
inline sockaddr_in loopback(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

/// A TCP port on 127.0.0.1 that was free a moment ago. It is drawn below
/// both platforms' ephemeral ranges (Linux's from 32768, FreeBSD's from
/// 10000): a port the kernel handed out and took back can be handed again at
/// once to any outgoing connection, and Erlang's command-line tools listen
/// on such ports while a broker starts, so a server given one of them could
/// find it taken before it binds.
inline unsigned short free_port() {
    static thread_local std::minstd_rand pick{std::random_device{}()};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<unsigned short>(4000 + pick() % 6000);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in addr = loopback(port);
        const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free loopback port between 4000 and 10000");
}

/// Whether something accepts connections on 127.0.0.1:`port` now.
inline bool accepts(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

/// Runs a shell command quietly; throws when it fails (set-up of servers).
inline void run_quietly(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

}  // namespace quarn::test
