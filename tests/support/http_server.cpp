/*
 * Answers HTTP requests on loopback with scripted behaviour, from plain bodies to stalls, cuts and
 * resumable downloads. The test registers a Route per path; on the single io thread, accept_loop
 * starts a serve_connection per client, which reads one request head, logs it, copies the path's
 * route and acts on its kind. response_for and resumable_response build the first bytes, and kinds
 * that need time or further writes continue in serve_connection. State joins the two threads: the
 * mutex covers routes, hits, released paths and heads, while atomics carry the counters read from
 * outside.
 */
#include "http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <list>
#include <optional>
#include <quarn_sync/awaitable.hpp>
#include <set>
#include <sstream>

namespace quarn::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using sync::use_tuple;

struct HttpServer::State {
    asio::io_context io{1};
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::mutex mutex;
    std::map<std::string, Route> routes;
    std::atomic<int> requests{0};
    // Touched by the io thread alone, so it needs no lock. The extra pointer here keeps a socket
    // open after its coroutine has returned; without it the client would see the connection close.
    std::list<std::shared_ptr<tcp::socket>> held;  // connections kept open on purpose
    std::map<std::string, int> hits;               // by path
    std::set<std::string> released;                // held routes let go
    std::vector<std::string> heads;
    std::atomic<std::size_t> resumable_sent{0};
    int open = 0;  // the io thread's
    std::atomic<int> most_open{0};

    // Records a request's head; how many requests its path had, this one included.
    int arrived(const std::string& path, std::string head) {
        const std::lock_guard lock(mutex);
        heads.push_back(std::move(head));
        return ++hits[path];
    }

    // Hands out a copy, so a coroutine can keep using its route across suspensions while add()
    // replaces the entry. An unregistered path gives a 404 without a body.
    Route route_for(const std::string& path) {
        const std::lock_guard lock(mutex);
        if (auto it = routes.find(path); it != routes.end()) return it->second;
        Route missing;
        missing.kind = Route::Kind::Status;
        missing.status = 404;
        return missing;
    }
};

namespace {

std::string head(int status, std::size_t length, const std::string& extra = "") {
    const char* reason = status == 200   ? "OK"
                         : status == 206 ? "Partial Content"
                         : status == 302 ? "Found"
                                         : "Error";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra +
           "Connection: close\r\n\r\n";
}

// The response bytes for a route, head and (part of) the body.
std::string response_for(const HttpServer::Route& route) {
    using Kind = HttpServer::Route::Kind;
    switch (route.kind) {
        case Kind::Body:
            return head(200, route.body.size()) + route.body;
        case Kind::Status:
            return head(route.status, 0);
        case Kind::Redirect:
            return head(302, 0, "Location: " + route.location + "\r\n");
        case Kind::HangBeforeHead:
            return {};
        case Kind::StallAfter:
        case Kind::CutAfter:
        case Kind::Held:
            // The head announces the whole body but at most `sent` bytes follow: a 10-byte body
            // with sent 4 says Content-Length: 10 and carries 4. Whether silence, a close or the
            // rest comes next is decided in serve_connection.
            return head(200, route.body.size()) + route.body.substr(0, route.sent);
        case Kind::Endless:
            // Here `sent` is the announced length; 0 announces none and switches to chunked
            // encoding.
            if (route.sent == 0) {
                return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
            }
            return head(200, route.sent);
        case Kind::Trickle:
            return head(200, route.body.size());
        case Kind::Resumable:
            return {};  // by request: resumable_response
    }
    return {};
}

// A request header's value, as libcurl spells the name; empty when absent.
std::string header_value(const std::string& head, const std::string& name) {
    // The leading CRLF ties the match to the start of a line, so a search for Range does not find
    // If-Range. The 4 below skips that CRLF plus the colon and space.
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
}

// A resumable route's answer to request number `hit`, and how many body
// bytes it holds.
std::pair<std::string, std::size_t> resumable_response(const HttpServer::Route& route,
                                                       const std::string& request, int hit) {
    const std::string etag = std::string("ETag: ") + HttpServer::kEtag + "\r\n";
    const std::size_t whole = route.body.size();
    // The first answer ignores any Range header and stops after `sent` bytes, which leaves the
    // client something to resume.
    if (hit == 1) {
        return {head(200, whole + route.overstated, etag) + route.body.substr(0, route.sent),
                route.sent};
    }
    const std::string range = header_value(request, "Range");
    const std::string if_range = header_value(request, "If-Range");
    // A range counts only in the open-ended form "bytes=N-", and an If-Range only when it equals
    // the tag. Anything else falls through to the whole body with 200.
    if (route.ranges && range.starts_with("bytes=") && range.ends_with("-") &&
        (if_range.empty() || if_range == HttpServer::kEtag)) {
        const std::size_t from = std::stoul(range.substr(6));
        if (from >= whole) {
            return {head(416, 0, "Content-Range: bytes */" + std::to_string(whole) + "\r\n"), 0};
        }
        // For a 10-byte body resumed at 4 with no piece limit, n is 6 and the header says 4-9/10;
        // a piece of 3 makes it 4-6/10. The end position is inclusive, hence the minus one.
        const std::size_t n = route.piece == 0 ? whole - from : std::min(route.piece, whole - from);
        const std::string extra = etag + "Content-Range: bytes " + std::to_string(from) + "-" +
                                  std::to_string(from + n - 1) + "/" + std::to_string(whole) +
                                  "\r\n";
        return {head(206, n, extra) + route.body.substr(from, n), n};
    }
    return {head(200, whole, etag) + route.body, whole};
}

// Takes the second word of the request line: "GET /a HTTP/1.1" gives "/a". A query string stays in
// it, so a route must be registered with it to match.
std::string request_target(asio::streambuf& request, std::size_t length) {
    const auto begin = asio::buffers_begin(request.data());
    std::istringstream line(std::string(begin, begin + static_cast<long>(length)));
    std::string method, target;
    line >> method >> target;
    return target;
}

asio::awaitable<void> serve_connection(HttpServer::State* state,
                                       std::shared_ptr<tcp::socket> socket) {
    using Kind = HttpServer::Route::Kind;
    // Counted from the accept until the whole answer is written (one io
    // thread): not while the client's close is on its way, or a client that
    // has already let go of the connection would still count.
    struct Open {
        HttpServer::State* state;
        explicit Open(HttpServer::State* s) : state(s) {
            if (++state->open > state->most_open) state->most_open = state->open;
        }
        ~Open() { --state->open; }
    };
    // An optional, so that the count can be dropped by hand before the closing phase; an early
    // co_return drops it through the destructor.
    std::optional<Open> counted(std::in_place, state);
    boost::system::error_code ec;
    asio::streambuf request;
    const std::size_t length = co_await asio::async_read_until(
        *socket, request, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++state->requests;
    const std::string path = request_target(request, length);
    const auto begin = asio::buffers_begin(request.data());
    std::string text(begin, begin + static_cast<long>(length));
    const int hit = state->arrived(path, text);
    const HttpServer::Route route = state->route_for(path);
    if (route.kind == Kind::HangBeforeHead) {
        state->held.push_back(socket);
        co_return;
    }
    std::string out = response_for(route);
    if (route.kind == Kind::Resumable) {
        auto [answer, body_bytes] = resumable_response(route, text, hit);
        out = std::move(answer);
        // Added before the write, so the total covers what was queued for sending, whether or not
        // the client took it.
        state->resumable_sent += body_bytes;
    }
    co_await asio::async_write(*socket, asio::buffer(out),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (route.kind == Kind::StallAfter) {
        state->held.push_back(socket);
        co_return;
    }
    if (route.kind == Kind::Held) {
        asio::steady_timer poll(socket->get_executor());
        // release() only adds to a set from the test's thread, so the coroutine checks every 5 ms,
        // giving up the lock before it suspends. A write that failed above leaves ec set and skips
        // the wait.
        while (!ec) {
            {
                const std::lock_guard lock(state->mutex);
                if (state->released.contains(path)) break;
            }
            poll.expires_after(std::chrono::milliseconds(5));
            co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // substr throws when its start lies past the end, so `sent` is clamped to the body's size.
        const std::string rest = route.body.substr(std::min(route.sent, route.body.size()));
        co_await asio::async_write(*socket, asio::buffer(rest),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
    if (route.kind == Kind::Endless) {
        // 64 KiB chunks (or plain bytes) until the client closes.
        const std::string piece(65536, 'x');
        // 10000 is hexadecimal for 65536, the size line that chunked encoding puts before each
        // piece. No final chunk is sent; a failed write is what ends the loop.
        const std::string chunk = route.sent == 0 ? "10000\r\n" + piece + "\r\n" : piece;
        while (!ec) {
            co_await asio::async_write(*socket, asio::buffer(chunk),
                                       asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return;
    }
    if (route.kind == Kind::Trickle) {
        asio::steady_timer pace(socket->get_executor());
        for (std::size_t i = 0; i < route.body.size() && !ec; ++i) {
            // The wait comes before each byte, so 10 bytes at 50 ms take at least half a second.
            pace.expires_after(route.pace);
            co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_await asio::async_write(*socket, asio::buffer(route.body.data() + i, 1),
                                       asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return;
    }
    counted.reset();
    // CutAfter has no branch of its own and arrives here with its body short, so the client sees
    // the stream end before Content-Length is met.
    socket->shutdown(tcp::socket::shutdown_send, ec);
    // Let the client read everything before the socket goes.
    std::array<char, 256> sink{};
    // Closing a socket with unread input can make TCP reset the connection and lose data still on
    // its way, so input is drained until the client closes.
    while (!ec)
        co_await socket->async_read_some(asio::buffer(sink),
                                         asio::redirect_error(asio::use_awaitable, ec));
}

// The state outlives every task: the server stops and joins the io_context
// before the state, and with it the tasks' frames, go.
asio::awaitable<void> accept_loop(HttpServer::State* state) {
    while (true) {
        auto socket = std::make_shared<tcp::socket>(state->io);
        auto [ec] = co_await state->acceptor.async_accept(*socket, use_tuple);
        if (ec) co_return;
        asio::co_spawn(state->io, serve_connection(state, socket), asio::detached);
    }
}

}  // namespace

HttpServer::HttpServer()
    : state_(std::make_unique<State>()),
      port_(state_->acceptor.local_endpoint().port()),
      requests_(state_->requests) {
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

HttpServer::~HttpServer() {
    // stop() abandons pending operations instead of waiting for them, so held, endless or
    // trickling connections do not delay the join.
    state_->io.stop();
    thread_.join();
}

std::string HttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::add(const std::string& path, Route route) {
    const std::lock_guard lock(state_->mutex);
    // Replaces an earlier route but leaves the path's hit count and release alone: a resumable
    // route added to a path already requested gives no cut first answer.
    state_->routes[path] = std::move(route);
}

void HttpServer::serve(const std::string& path, std::string body) {
    add(path, Route{Route::Kind::Body, std::move(body), 200, {}, 0});
}
void HttpServer::status(const std::string& path, int code) {
    add(path, Route{Route::Kind::Status, {}, code, {}, 0});
}
void HttpServer::redirect(const std::string& path, std::string location) {
    add(path, Route{Route::Kind::Redirect, {}, 302, std::move(location), 0});
}
void HttpServer::hang_before_head(const std::string& path) {
    add(path, Route{Route::Kind::HangBeforeHead, {}, 0, {}, 0});
}
void HttpServer::stall_after(const std::string& path, std::string body, std::size_t sent) {
    add(path, Route{Route::Kind::StallAfter, std::move(body), 200, {}, sent});
}
void HttpServer::cut_after(const std::string& path, std::string body, std::size_t sent) {
    add(path, Route{Route::Kind::CutAfter, std::move(body), 200, {}, sent});
}
void HttpServer::endless(const std::string& path, std::size_t announced) {
    add(path, Route{Route::Kind::Endless, {}, 200, {}, announced});
}
void HttpServer::resumable(const std::string& path, std::string body, std::size_t first_cut,
                           bool ranges) {
    add(path, Route{Route::Kind::Resumable, std::move(body), 200, {}, first_cut, {}, ranges});
}

void HttpServer::resumable_in_pieces(const std::string& path, std::string body,
                                     std::size_t first_cut, std::size_t piece) {
    // With a 10-byte body, a first cut of 4 and a piece of 3, a resuming client gets bytes 0-3,
    // 4-6 and 7-9 over three requests.
    Route route{Route::Kind::Resumable, std::move(body), 200, {}, first_cut, {}, true};
    route.piece = piece;
    add(path, std::move(route));
}
void HttpServer::resumable_overstated(const std::string& path, std::string body) {
    // Read before the body is moved away. The first answer then carries the whole body under a
    // length one too large, so a resume starts past the real end.
    const std::size_t whole = body.size();
    Route route{Route::Kind::Resumable, std::move(body), 200, {}, whole, {}, true};
    route.overstated = 1;
    add(path, std::move(route));
}

void HttpServer::hold(const std::string& path, std::string body, std::size_t sent) {
    add(path, Route{Route::Kind::Held, std::move(body), 200, {}, sent});
}

void HttpServer::release(const std::string& path) {
    const std::lock_guard lock(state_->mutex);
    // Paths are not taken out again, so a release may come before the request, and a later hold on
    // the same path goes straight through.
    state_->released.insert(path);
}

std::vector<std::string> HttpServer::request_heads() const {
    const std::lock_guard lock(state_->mutex);
    return state_->heads;
}

int HttpServer::most_open() const noexcept {
    return state_->most_open.load();
}

std::size_t HttpServer::resumable_bytes_sent() const {
    return state_->resumable_sent.load();
}

void HttpServer::trickle(const std::string& path, std::string body,
                         std::chrono::milliseconds pace) {
    add(path, Route{Route::Kind::Trickle, std::move(body), 200, {}, 0, pace});
}

}  // namespace quarn::test
