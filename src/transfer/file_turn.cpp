#include "transfer/file_turn.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#if !defined(__FreeBSD__)
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace quarn {

namespace {

// Up to `count` bytes of the file from `offset` onto the socket, from the
// page cache with no copy through the process, reading the disk where it
// must: so on the blocking pool only. The bytes sent; -errno when none were
// (EAGAIN: the socket is full). The one call that differs by platform.
ssize_t send_file_part(int socket, int file, std::uint64_t offset, std::size_t count) {
#if defined(__FreeBSD__)
    off_t sent = 0;
    if (::sendfile(file, socket, static_cast<off_t>(offset), count, nullptr, &sent, 0) == 0 ||
        sent > 0) {
        return static_cast<ssize_t>(sent);
    }
    return -errno;
#else
    auto at = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(socket, file, &at, count);
    return n < 0 ? static_cast<ssize_t>(-errno) : n;
#endif
}

}  // namespace

FileTurn send_file_turn(const SpoolFd& file, const SpoolFd& socket, std::uint64_t offset,
                        std::uint64_t size, std::uint64_t budget, const std::atomic<bool>& ending,
                        const TurnQueue::Waiters& waiters) {
    FileTurn turn;
    while (!ending.load(std::memory_order_relaxed)) {
        if (offset >= size) {
            turn.end = TurnEnd::FileEnd;
            return turn;
        }
        const bool crowded = waiters.any();
        if (turn.sent >= budget || (crowded && turn.sent >= kShareOfTurn)) return turn;
        const auto count = static_cast<std::size_t>(std::min(
            {size - offset, budget - turn.sent, crowded ? kShareOfTurn - turn.sent : budget}));
        const ssize_t n = send_file_part(socket.get(), file.get(), offset, count);
        if (n == -EINTR) continue;
        if (n <= 0) {
            const int error = static_cast<int>(-n);
            const bool full = error == EAGAIN || error == EWOULDBLOCK;
            turn.end = n == 0         ? TurnEnd::FileEnd  // shorter than it was: what it holds
                       : full         ? TurnEnd::SocketFull
                       : error == EIO ? TurnEnd::ReadFailed
                                      : TurnEnd::SendFailed;
            turn.error = full ? 0 : error;
            return turn;
        }
        offset += static_cast<std::uint64_t>(n);
        turn.sent += static_cast<std::uint64_t>(n);
    }
    return turn;
}

}  // namespace quarn
