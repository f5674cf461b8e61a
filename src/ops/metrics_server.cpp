#include "ops/metrics_server.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "quarn_observability/log.hpp"
#include "quarn_observability/metrics.hpp"
#include "quarn_observability/settings.hpp"
#include "quarn_sync/awaitable.hpp"
#include "quarn_sync/gate.hpp"

namespace quarn {

namespace {

using asio::ip::tcp;
using sync::use_tuple;
constexpr std::size_t kMaxHead = 8192;
constexpr auto kRequestDeadline = std::chrono::seconds(5);
// A client that has not sent its head by then is idle, not slow: a probe or
// a scraper sends it at once.
constexpr auto kHeadDeadline = std::chrono::seconds(2);
constexpr auto kHealthHeadDeadline = std::chrono::milliseconds(500);
// Connections served at once; more are closed as soon as they are accepted,
// so a flood of clients cannot take the descriptors the jobs need. The
// places for health probes come on top, each let go sooner.
constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kHealthPlaces = 8;
// Pages of the jobs written at once; more wait their turn, within their
// connection's deadline.
constexpr std::size_t kLargePagesAtOnce = 2;
constexpr std::string_view kLogTarget = "quarn_pellofin::metrics";

// A status newly passed to plain needs its phrase here too; until then it goes out as "Error",
// which still makes a well-formed status line.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

// The content type is a view of a literal, so it stays valid however long the answer is kept.
HttpAnswer plain(int status, std::string body) {
    return HttpAnswer{status, std::move(body), "text/plain; charset=utf-8"};
}

}  // namespace

std::variant<HttpAnswer, PageKind> route_request(std::string_view head, const std::string& health,
                                                 bool health_only) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first == std::string_view::npos ? 0 : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos ||
        !line.substr(second + 1).starts_with("HTTP/1.")) {
        return plain(400, "bad request\n");
    }
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != "/metrics" && path != "/healthz" && path != "/jobs") {
        return plain(404, "not found\n");
    }
    if (method != "GET") return plain(405, "only GET\n");
    if (health_only && path != "/healthz") {
        return plain(503, "too many connections: only /healthz is served now\n");
    }
    if (path == "/metrics") return PageKind::Metrics;
    if (path == "/jobs") return PageKind::Jobs;
    if (health.empty()) return plain(200, "ok\n");
    return plain(503, health + "\n");
}

std::string render_head(const HttpAnswer& answer) {
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n",
        answer.status, reason_phrase(answer.status), answer.content_type, answer.content().size());
    if (answer.status == 405) out += "Allow: GET\r\n";
    out += "\r\n";
    return out;
}

std::string render_answer(const HttpAnswer& answer) {
    return render_head(answer) + answer.content();
}

struct MetricsServer::State {
    State(const asio::any_io_executor& ex, Pages p, Health h)
        : executor(ex),
          acceptor(asio::make_strand(ex)),
          pages(std::move(p)),
          health(std::move(h)) {}
    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    Pages pages;
    Health health;
    std::atomic<std::size_t> connections{0};
    sync::Gate large_pages{kLargePagesAtOnce};
};

namespace {

// One connection's place among the few served at once, given back once,
// when its socket closes.
class ConnectionSlot {
  public:
    // Takes over a count that accept_loop has already added; it does not add one itself.
    explicit ConnectionSlot(std::shared_ptr<MetricsServer::State> state)
        : state_(std::move(state)) {}
    // A copy would give the same place back twice and let the count fall too low.
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() { release(); }
    void release() {
        // The exchange makes later calls do nothing. The flag needs no lock because the deadline's
        // handler and serve run on the same strand.
        if (std::exchange(held_, false)) state_->connections.fetch_sub(1);
    }

  private:
    std::shared_ptr<MetricsServer::State> state_;
    bool held_ = true;
};

void close_connection(tcp::socket& socket, ConnectionSlot& slot) {
    boost::system::error_code ignored;
    // Errors are ignored because a second call, after the deadline has closed the socket, finds
    // nothing open. The slot goes last, so a place frees up only once the descriptor is gone.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    slot.release();
}

// The deadline closes the socket itself rather than only cancelling the
// answer: a scrape may wait for work that a cancellation does not reach
// (a look-up on the blocking pool), and the descriptor must go in time.
// Socket and slot are shared with the deadline's handler, which may run
// after the answer ended.
struct Served {
    Served(tcp::socket s, std::shared_ptr<MetricsServer::State> state, bool health)
        : socket(std::move(s)), slot(std::move(state)), health_only(health) {}
    tcp::socket socket;
    ConnectionSlot slot;
    const bool health_only;
};

void close_at(asio::steady_timer& deadline, std::chrono::steady_clock::time_point at,
              const std::shared_ptr<Served>& served) {
    deadline.expires_at(at);  // a wait set before ends as aborted, closing nothing
    deadline.async_wait([served](boost::system::error_code ec) {
        if (!ec) close_connection(served->socket, served->slot);
    });
}

asio::awaitable<void> answer_one(std::shared_ptr<MetricsServer::State> state,
                                 const std::shared_ptr<Served>& served,
                                 asio::steady_timer& deadline) {
    tcp::socket& socket = served->socket;
    const auto began = std::chrono::steady_clock::now();
    close_at(deadline, began + (served->health_only ? kHealthHeadDeadline : kHeadDeadline), served);
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, kMaxHead),
                                                   "\r\n\r\n", use_tuple);
    if (!ec) close_at(deadline, began + kRequestDeadline, served);
    HttpAnswer answer;
    if (ec == asio::error::not_found) {
        answer = plain(431, "request head too large\n");
    } else if (ec) {
        co_return;  // the client went
    } else if (auto routed = route_request(head, state->health(), served->health_only);
               const auto* ready = std::get_if<HttpAnswer>(&routed)) {
        answer = std::move(*ready);
    } else if (std::get<PageKind>(routed) == PageKind::Metrics) {
        // A named local, not a temporary inside the co_await's full
        // expression (the GCC 12 note in quarn_sync/awaitable.hpp).
        auto page = co_await state->pages.metrics();
        answer = HttpAnswer{200, {}, obs::kExpositionContentType, std::move(page)};
    } else if (state->pages.jobs) {
        // Few large pages written at once: clients polling in a loop share
        // those places, not the threads the jobs run on.
        const sync::Gate::Ticket place = state->large_pages.enter("jobs");
        if (!place.admitted()) co_await place.async_wait(use_tuple);
        auto page = co_await state->pages.jobs();
        answer = HttpAnswer{200, {}, "application/json", std::move(page)};
        const std::string response_head = render_head(answer);
        const std::array buffers{asio::buffer(response_head), asio::buffer(answer.content())};
        co_await asio::async_write(socket, buffers, use_tuple);
        co_return;
    } else {
        answer = plain(404, "not found\n");
    }
    const std::string response_head = render_head(answer);
    const std::array buffers{asio::buffer(response_head), asio::buffer(answer.content())};
    co_await asio::async_write(socket, buffers, use_tuple);
}

asio::awaitable<void> serve(std::shared_ptr<MetricsServer::State> state, tcp::socket socket,
                            bool health_only) {
    auto served = std::make_shared<Served>(std::move(socket), state, health_only);
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    co_await answer_one(state, served, deadline);
    deadline.cancel();
    close_connection(served->socket, served->slot);
}

asio::awaitable<void> accept_loop(std::shared_ptr<MetricsServer::State> state) {
    while (state->acceptor.is_open()) {
        auto [ec, socket] =
            co_await state->acceptor.async_accept(asio::make_strand(state->executor), use_tuple);
        if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors, most likely: let some go before trying again.
            QP_WARN(kLogTarget, "metrics listener accept failed: {}", ec.message());
            asio::steady_timer pause(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        const std::size_t place = state->connections.fetch_add(1);
        if (place >= kMaxConnections + kHealthPlaces) {
            state->connections.fetch_sub(1);
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(state, std::move(socket), place >= kMaxConnections),
                       asio::detached);
    }
}

}  // namespace

std::expected<MetricsServer, std::string> MetricsServer::start(
    const asio::any_io_executor& executor, const ListenAddress& at, Pages pages, Health health) {
    auto state = std::make_shared<State>(executor, std::move(pages), std::move(health));
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address(at.address, ec), at.port);
    if (!ec) state->acceptor.open(endpoint.protocol(), ec);
    if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) state->acceptor.bind(endpoint, ec);
    if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    asio::co_spawn(state->acceptor.get_executor(), accept_loop(state), asio::detached);
    return MetricsServer(std::move(state));
}

void MetricsServer::stop() const {
    // An acceptor must not be used from two threads at once, so the close goes to the strand where
    // the accept loop runs. The captured state keeps it alive until then.
    asio::dispatch(state_->acceptor.get_executor(), [state = state_] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
}

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
    // The last colon splits off the port: "[::1]:9090" gives host "[::1]" and port text "9090".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const auto port = obs::parse_decimal<std::uint16_t>(text.substr(colon + 1));
    if (!port) return std::nullopt;
    // The size test comes first because front and back need a non-empty host.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    // An IPv6 address only in brackets, so the port cannot be mistaken.
    if (ec || address.is_v6() != bracketed) return std::nullopt;
    return ListenAddress{std::string(host), *port};
}

}  // namespace quarn
