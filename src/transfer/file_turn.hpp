#pragma once
// One turn of an unpaced stream on the blocking pool: the spool file onto
// the pool's socket from the page cache, with no copy through the process.

#include <atomic>
#include <cstdint>

#include "runtime/turn_queue.hpp"
#include "transfer/spool.hpp"

namespace quarn {

// How a turn on the blocking pool ended; the last two: it never ran, since
// the pool could start no thread for it (its errno with it), or the stream
// ended while it waited. A plain value on purpose: libc++ 16's
// std::expected keeps its flag in its value's tail padding, which
// constructing an optional there overwrites (LLVM issue 68552, fixed in
// libc++ 18).
enum class TurnEnd { Paused, SocketFull, FileEnd, ReadFailed, SendFailed, Refused, Ended };

struct FileTurn {
    std::uint64_t sent = 0;
    TurnEnd end = TurnEnd::Paused;
    int error = 0;
};

/// A turn gives way after this much once other streams' turns wait, so
/// that on a crowded host the streams share the CPUs in even turns and move
/// through the file together (one job's streams send the same file), rather
/// than each running on while the others' sockets drain. A turn no one
/// waits for runs on to its budget: there the hops back to the stream cost
/// more than they win.
inline constexpr std::uint64_t kShareOfTurn = 1 << 20;

/// On the blocking pool: the file from `offset` to its `size` onto the
/// socket while it takes it at once, `budget` bytes at most and its share
/// once `waiters` has any, stopping early once `ending` is set. Never waits
/// for the socket, so a slow pool holds no pool thread.
FileTurn send_file_turn(const SpoolFd& file, const SpoolFd& socket, std::uint64_t offset,
                        std::uint64_t size, std::uint64_t budget, const std::atomic<bool>& ending,
                        const TurnQueue::Waiters& waiters);

}  // namespace quarn
