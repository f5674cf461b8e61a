// A minimal static file server for the download benchmark: every GET is
// answered with the one file, sent with sendfile(2), one thread per client,
// so the server is never what limits the clients being measured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sendfile.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Each connection is served once on its own detached thread: read the request head, send a header
// with the file's size, push the file with sendfile, close. The request is never parsed, so its
// method and path make no difference. main only accepts and starts threads; the path pointer comes
// from argv, which lasts as long as the process.
void serve(int client, const char* path) {
    char request[4096];
    std::size_t got = 0;
    while (got < sizeof request) {
        const ssize_t n = ::recv(client, request + got, sizeof request - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        // All bytes so far are searched after each recv, since the blank line can arrive split
        // across two reads. A full 4096-byte buffer also ends the loop.
        if (std::string(request, got).find("\r\n\r\n") != std::string::npos) break;
    }
    const int fd = ::open(path, O_RDONLY);
    struct stat st {};
    ::fstat(fd, &st);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                             "\r\nConnection: close\r\n\r\n";
    ::send(client, head.data(), head.size(), 0);
    off_t offset = 0;
    // One sendfile call may send less than asked, so the loop goes on from offset, which the Linux
    // call advances itself.
    while (offset < st.st_size) {
#if defined(__linux__)
        const ssize_t n =
            ::sendfile(client, fd, &offset, static_cast<std::size_t>(st.st_size - offset));
#else
        off_t sent = 0;
        // This form reports its count through sent, and a length of 0 means up to the end of the
        // file.
        const ssize_t n = ::sendfile(fd, client, offset, 0, nullptr, &sent, 0) == 0 ? sent : -1;
        offset += sent;
#endif
        if (n <= 0) break;
    }
    ::close(fd);
    ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT FILE\n", argv[0]);
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[1])));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("listen");
        return 1;
    }
    while (true) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        std::thread(serve, client, argv[2]).detach();
    }
}
