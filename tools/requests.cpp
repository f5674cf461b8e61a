#include "requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "quarn_observability/settings.hpp"
#include "quarn_rabbitmq/endpoints.hpp"

namespace quarn::tools {

namespace {

using Json = nlohmann::ordered_json;

struct Verb {
    std::string_view name;
    std::string_view method;
    std::vector<std::string_view> positionals;
    std::vector<std::pair<std::string_view, std::string_view>> options;  // name, its number
};

const std::array<Verb, 4>& verbs() {
    static const std::array<Verb, 4> all{{
        {"fetch",
         "image-fetch",
         {"URL", "SHA256", "SIZE"},
         {{"--epoch", "N"}, {"--rate-limit", "B"}}},
        {"distribute",
         "image-distribute",
         {"RPC_ID", "POOL", "HOST:PORT"},
         {{"--timeout", "S"}, {"--rate-limit", "B"}}},
        {"finish", "image-distribute-finish", {"RPC_ID"}, {}},
        {"abort", "image-distribute-abort", {"RPC_ID"}, {}},
    }};
    return all;
}

const Verb* find_verb(std::string_view name) {
    for (const auto& v : verbs()) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

std::string usage_of(const Verb& v) {
    std::string text = fmt::format("usage: qp-amqp {}", v.name);
    for (auto p : v.positionals) text += fmt::format(" {}", p);
    for (auto [name, number] : v.options) text += fmt::format(" [{} {}]", name, number);
    return text;
}

// The settings' number rule, so a size reads here as it would in .env.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    return obs::parse_decimal<std::uint64_t>(text);
}

struct Parsed {
    std::vector<std::string> positionals;
    std::map<std::string_view, std::uint64_t> options;
};

std::expected<Parsed, std::string> parse(const Verb& v, std::span<const std::string> args) {
    Parsed out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!arg.starts_with("--")) {
            out.positionals.push_back(arg);
            continue;
        }
        const auto known = std::ranges::find(v.options, std::string_view(arg),
                                             &std::pair<std::string_view, std::string_view>::first);
        if (known == v.options.end()) return std::unexpected(fmt::format("unknown option {}", arg));
        const std::string_view name = known->first;
        if (out.options.contains(name)) return std::unexpected(fmt::format("{} given twice", arg));
        if (i + 1 == args.size()) return std::unexpected(fmt::format("{} needs a number", arg));
        const auto n = whole_number(args[++i]);
        if (!n)
            return std::unexpected(fmt::format("{} needs a whole number, not {}", arg, args[i]));
        out.options[name] = *n;
    }
    if (out.positionals.size() != v.positionals.size()) return std::unexpected(usage_of(v));
    return out;
}

std::expected<Json, std::string> fetch_params(const Parsed& p) {
    const auto size = whole_number(p.positionals[2]);
    if (!size)
        return std::unexpected("SIZE must be a whole number of bytes, not " + p.positionals[2]);
    Json image{{"url", p.positionals[0]}, {"sha256", p.positionals[1]}, {"size", *size}};
    if (auto it = p.options.find("--rate-limit"); it != p.options.end()) {
        image["rate_limit"] = it->second;
    }
    const auto epoch = p.options.find("--epoch");
    return Json{{"job_epoch", epoch != p.options.end() ? epoch->second : 1}, {"image", image}};
}

// An hour unless told: a whole image over a slow link, not a hung pool.
constexpr std::uint64_t kDefaultTimeout = 3600;

std::expected<Json, std::string> distribute_params(const Parsed& p) {
    const std::string& at = p.positionals[2];
    auto where = amqp::parse_endpoints(at, 0);
    if (!where || where->size() != 1 || where->front().port == 0) {
        return std::unexpected(
            "HOST:PORT must be a host and its port, such as 10.0.0.7:9000 or "
            "[fd00::7]:9000, not " +
            at);
    }
    const auto timeout = p.options.find("--timeout");
    Json target{{"pool", p.positionals[1]},
                {"host", where->front().host},
                {"port", where->front().port},
                {"timeout_sec", timeout != p.options.end() ? timeout->second : kDefaultTimeout}};
    if (auto it = p.options.find("--rate-limit"); it != p.options.end()) {
        target["rate_limit"] = it->second;
    }
    return Json{{"rpc_id", p.positionals[0]}, {"target", target}};
}

}  // namespace

bool is_request_verb(std::string_view verb) {
    return find_verb(verb) != nullptr;
}

std::expected<Request, std::string> build_request(std::string_view verb,
                                                  std::span<const std::string> args,
                                                  const std::string& id) {
    const Verb* v = find_verb(verb);
    if (v == nullptr) return std::unexpected(fmt::format("no request verb {}", verb));
    auto parsed = parse(*v, args);
    if (!parsed) return std::unexpected(parsed.error());
    std::expected<Json, std::string> params = Json{{"rpc_id", parsed->positionals[0]}};
    if (v->name == "fetch") params = fetch_params(*parsed);
    if (v->name == "distribute") params = distribute_params(*parsed);
    if (!params) return std::unexpected(params.error());
    const Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", v->method}, {"params", *params}};
    return Request{std::string(v->method), request.dump()};
}

std::string random_uuid() {
    std::random_device source;
    std::array<unsigned char, 16> b{};
    for (auto& byte : b) byte = static_cast<unsigned char>(source());
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
    std::string hex;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += fmt::format("{:02x}", b[i]);
    }
    return hex;
}

}  // namespace quarn::tools
