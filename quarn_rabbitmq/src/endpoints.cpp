/*
 * Turns a comma-separated list of broker addresses into endpoints and keeps them in a ring that
 * decides which node is tried first. Parsing gives up at the first bad entry, so a caller gets the
 * whole list or an error text. The ring's constructor fixes the order of the nodes; after that the
 * methods here change just next_ and errors_, under mutex_, and read endpoints_ and names_ without
 * it. A caller takes an order from pass(), then reports outcomes through opened() and failed(),
 * which errors() sums up.
 */
#include "quarn_rabbitmq/endpoints.hpp"

#include <algorithm>
#include <charconv>
#include <random>

namespace quarn::amqp {

namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlanks = " \t";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The digits must fill the whole text: from_chars stops at the first other character, so "5672x"
// leaves end short and is refused, as are "+5672" and "-1". "70000" parses but fails the range
// check.
std::expected<std::uint16_t, std::string> port_of(std::string_view digits, std::string_view entry) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value == 0 || value > 65535) {
        return std::unexpected("a port that is not 1 to 65535 in '" + std::string(entry) + "'");
    }
    return static_cast<std::uint16_t>(value);
}

std::expected<Endpoint, std::string> endpoint_of(std::string_view entry,
                                                 std::uint16_t default_port) {
    // Brackets set the host apart from the port: "[::1]:5671" has close at 4, so the host is "::1"
    // and rest is ":5671". The host is kept without its brackets, and text() puts them back.
    if (entry.starts_with('[')) {
        const auto close = entry.find(']');
        if (close == std::string_view::npos || close == 1) {
            return std::unexpected("no address in brackets in '" + std::string(entry) + "'");
        }
        const std::string host(entry.substr(1, close - 1));
        const std::string_view rest = entry.substr(close + 1);
        if (rest.empty()) return Endpoint{host, default_port};
        if (!rest.starts_with(':')) {
            return std::unexpected("text after the address in '" + std::string(entry) + "'");
        }
        auto port = port_of(rest.substr(1), entry);
        if (!port) return std::unexpected(port.error());
        return Endpoint{host, *port};
    }
    const auto colon = entry.find(':');
    // Just one colon separates a port. "::1" has more, so all of it becomes the host with the
    // default port, while "node:" goes on to port_of and fails there on the empty digits.
    if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
        return Endpoint{std::string(entry), default_port};  // a name, or IPv6 without brackets
    }
    if (colon == 0) return std::unexpected("no host in '" + std::string(entry) + "'");
    auto port = port_of(entry.substr(colon + 1), entry);
    if (!port) return std::unexpected(port.error());
    return Endpoint{std::string(entry.substr(0, colon)), *port};
}

}  // namespace

std::string Endpoint::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::expected<std::vector<Endpoint>, std::string> parse_endpoints(std::string_view list,
                                                                  std::uint16_t default_port) {
    std::vector<Endpoint> out;
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = list.find(',', at);
        const std::string_view entry =
            trimmed(list.substr(at, comma == std::string_view::npos ? comma : comma - at));
        // An empty list, a doubled comma and a trailing comma all end here, since the text after
        // the last comma is parsed as an entry too.
        if (entry.empty()) return std::unexpected(std::string("an empty entry"));
        auto endpoint = endpoint_of(entry, default_port);
        if (!endpoint) return std::unexpected(endpoint.error());
        out.push_back(std::move(*endpoint));
        if (comma == std::string_view::npos) return out;
        at = comma + 1;
    }
}

EndpointRing::EndpointRing(std::vector<Endpoint> endpoints, std::uint64_t seed)
    : endpoints_(std::move(endpoints)) {
    std::mt19937_64 generator(seed);
    std::ranges::shuffle(endpoints_, generator);
    // Built after the shuffle, so that one index means the same node in endpoints_, names_ and
    // errors_.
    for (const Endpoint& endpoint : endpoints_) names_.push_back(endpoint.text());
    errors_.resize(endpoints_.size());
}

std::vector<Endpoint> EndpointRing::pass() const {
    std::size_t first = 0;
    {
        const std::lock_guard lock(mutex_);
        first = next_;
    }
    std::vector<Endpoint> out;
    out.reserve(endpoints_.size());
    for (std::size_t i = 0; i < endpoints_.size(); ++i) {
        // With three nodes and first at 2 the order is 2, 0, 1. An empty ring never reaches the
        // modulo.
        out.push_back(endpoints_[(first + i) % endpoints_.size()]);
    }
    return out;
}

void EndpointRing::opened(const Endpoint& endpoint) {
    const auto found = std::ranges::find(endpoints_, endpoint);
    if (found == endpoints_.end()) return;
    const auto index = static_cast<std::size_t>(found - endpoints_.begin());
    const std::lock_guard lock(mutex_);
    // The next pass starts behind the node that just took a connection, so successive connections
    // move round the ring. A failure leaves next_ alone.
    next_ = (index + 1) % endpoints_.size();
    errors_[index].clear();
}

// The node is matched by its text() form, brackets and port included; an unknown one is ignored.
void EndpointRing::failed(std::string_view node, std::string error) {
    const auto found = std::ranges::find(names_, node);
    if (found == names_.end()) return;
    const std::lock_guard lock(mutex_);
    errors_[static_cast<std::size_t>(found - names_.begin())] = std::move(error);
}

std::string EndpointRing::errors() const {
    const std::lock_guard lock(mutex_);
    std::string out;
    for (std::size_t i = 0; i < endpoints_.size(); ++i) {
        const std::size_t at = (next_ + i) % endpoints_.size();
        if (errors_[at].empty()) continue;
        if (!out.empty()) out += "; ";
        out += names_[at];
        out += ": ";
        out += errors_[at];
    }
    return out;
}

}  // namespace quarn::amqp
