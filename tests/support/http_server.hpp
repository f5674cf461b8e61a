#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: each path answers in a way
// the test chooses, including the misbehaviours a download must survive.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::test {

class HttpServer {
  public:
    struct Route {
        enum class Kind {
            Body,
            Status,
            Redirect,
            HangBeforeHead,
            StallAfter,
            CutAfter,
            Endless,
            Trickle,
            Resumable,
            Held
        };
        Kind kind = Kind::Body;
        std::string body;      // Body, StallAfter, CutAfter
        int status = 200;      // Status, Redirect
        std::string location;  // Redirect
        std::size_t sent = 0;  // StallAfter, CutAfter, Held: bytes of the body sent first; Endless:
                               // the Content-Length announced (0: chunked)
        std::chrono::milliseconds pace{0};  // Trickle: between two bytes
        bool ranges = false;                // Resumable: answers range requests
        std::size_t piece = 0;       // Resumable: a range answer's bytes at most (0: the rest)
        std::size_t overstated = 0;  // Resumable: the first answer's Content-Length claims more
    };
    /// The ETag of a resumable route's body.
    static constexpr const char* kEtag = "\"image-v1\"";

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::string url(const std::string& path) const;
    unsigned short port() const noexcept { return port_; }

    void serve(const std::string& path, std::string body);
    void status(const std::string& path, int code);
    void redirect(const std::string& path, std::string location);
    /// Reads the request and never answers (the connection stays open).
    void hang_before_head(const std::string& path);
    /// Sends the head and the first `sent` bytes, then nothing more.
    void stall_after(const std::string& path, std::string body, std::size_t sent);
    /// Sends the head and the first `sent` bytes, then closes the connection.
    void cut_after(const std::string& path, std::string body, std::size_t sent);
    /// A body that never ends, chunked, or under a Content-Length of
    /// `announced` bytes (0: chunked), until the client goes.
    void endless(const std::string& path, std::size_t announced = 0);
    /// The body one byte at a time, one every `pace`.
    void trickle(const std::string& path, std::string body, std::chrono::milliseconds pace);

    /// The first request gets the head (with `kEtag`) and `first_cut` bytes
    /// of the body, then the connection closes. With `ranges`, a later
    /// "Range: bytes=N-" whose If-Range (if any) is the ETag gets a 206 with
    /// the rest; any other request gets the whole body.
    void resumable(const std::string& path, std::string body, std::size_t first_cut, bool ranges);
    /// As `resumable` with ranges, but each 206 holds at most `piece` bytes
    /// (its Content-Range says so), and the connection closes after it.
    void resumable_in_pieces(const std::string& path, std::string body, std::size_t first_cut,
                             std::size_t piece);
    /// The first answer announces one byte more than the body, sends the
    /// whole body and closes; a range from the body's end gets a 416.
    void resumable_overstated(const std::string& path, std::string body);

    /// Sends the head and the first `sent` bytes, then the rest once
    /// `release` names the path.
    void hold(const std::string& path, std::string body, std::size_t sent);
    void release(const std::string& path);

    /// Requests received so far.
    int requests() const noexcept { return requests_.load(); }
    /// The most connections open at once so far.
    int most_open() const noexcept;
    /// The heads of the requests received so far, in order.
    std::vector<std::string> request_heads() const;
    /// Body bytes the resumable routes sent.
    std::size_t resumable_bytes_sent() const;

    struct State;

  private:
    void add(const std::string& path, Route route);
    std::unique_ptr<State> state_;
    unsigned short port_ = 0;
    std::atomic<int>& requests_;
    std::thread thread_;
};

}  // namespace quarn::test
