#include "transfer/url.hpp"

#include "transfer/curl_url.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

namespace quarn {

namespace {

constexpr std::string_view kMask = "***";

// Where the user information sits in the text: [begin, at) before the "@",
// and the password's first byte when there is one.
struct Userinfo {
    std::size_t begin = 0;
    std::size_t at = 0;
    std::optional<std::size_t> password;
};

using curlu::part_of;
using curlu::Url;

// Asks libcurl's parser, which the download uses too; parts come back as
// written (not decoded), so they can be found in the text again.
std::optional<Userinfo> parsed_userinfo(std::string_view url, std::size_t begin) {
    const Url handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    const auto user = part_of(handle.get(), CURLUPART_USER);
    const auto password = part_of(handle.get(), CURLUPART_PASSWORD);
    if (!user && !password) return Userinfo{begin, begin, std::nullopt};
    std::string login = user.value_or("");
    if (password) login += ":" + *password;
    login += '@';
    if (url.substr(begin).substr(0, login.size()) != login) return std::nullopt;
    Userinfo info{begin, begin + login.size() - 1, std::nullopt};
    if (password) info.password = info.at - password->size();
    return info;
}

// A URL the parser refuses: the authority cannot be told apart from the rest
// with certainty, so everything up to the last "@" counts as user information.
Userinfo fallback_userinfo(std::string_view url, std::size_t begin) {
    const std::size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < begin) return Userinfo{begin, begin, std::nullopt};
    return Userinfo{begin, at, begin};
}

// Nullopt when there is no "://" at all: then nothing counts as a URL.
std::optional<Userinfo> userinfo_of(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::size_t begin = scheme_end + 3;
    if (url.find('@', begin) == std::string_view::npos) return Userinfo{begin, begin, std::nullopt};
    if (auto parsed = parsed_userinfo(url, begin)) return parsed;
    return fallback_userinfo(url, begin);
}

}  // namespace

std::string redact_url(std::string_view url) {
    const auto info = userinfo_of(url);
    if (!info || !info->password) return std::string(url);
    std::string out(url.substr(0, *info->password));
    out += kMask;
    out += url.substr(info->at);
    return out;
}

std::string redact_proxy(std::string_view proxy) {
    if (proxy.find("://") != std::string_view::npos) return redact_url(proxy);
    constexpr std::string_view kAssumed = "http://";
    const std::string masked = redact_url(std::string(kAssumed) + std::string(proxy));
    return masked.substr(kAssumed.size());
}

std::string redact_text(std::string_view text) {
    constexpr std::string_view kEnds = " \t\r\n'\"<>";
    const auto scheme_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    };
    constexpr auto npos = std::string_view::npos;
    std::string out;
    std::size_t copied = 0;
    std::size_t mark = text.find("://");
    while (mark != std::string_view::npos) {
        std::size_t begin = mark;
        while (begin > copied && scheme_char(text[begin - 1])) --begin;
        std::size_t end = std::min(text.find_first_of(kEnds, mark), text.size());
        // Punctuation after a URL belongs to the sentence ("…:3128: Failed").
        while (end > mark + 3 && std::string_view(".,;:)").find(text[end - 1]) != npos) --end;
        out += text.substr(copied, begin - copied);
        out += redact_url(text.substr(begin, end - begin));
        copied = end;
        mark = text.find("://", end);
    }
    out += text.substr(copied);
    return out;
}

std::string strip_userinfo(std::string_view url) {
    const auto info = userinfo_of(url);
    if (!info || info->at == info->begin) return std::string(url);
    std::string out(url.substr(0, info->begin));
    out += url.substr(info->at + 1);
    return out;
}

std::string host_key(std::string_view url) {
    const Url handle(curl_url());
    const std::string text(url);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return text;
    }
    auto host = part_of(handle.get(), CURLUPART_HOST);
    const auto port = part_of(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!host || !port) return text;
    for (char& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return *host + ":" + *port;
}

}  // namespace quarn
