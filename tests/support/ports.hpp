#pragma once
// Loopback ports for servers that tests start as separate programs.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::test {

/// A TCP port on 127.0.0.1 that was free a moment ago.
inline unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace quarn::test
