#include "url.hpp"

namespace quarn {

std::string redact_url(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const std::size_t authority = scheme_end + 3;
    const std::size_t authority_end = url.find_first_of("/?#", authority);
    const std::string_view host_part = url.substr(authority, authority_end - authority);
    const std::size_t at = host_part.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const std::size_t colon = host_part.find(':');
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    std::string out(url.substr(0, authority + colon + 1));
    out += "***";
    out += url.substr(authority + at);
    return out;
}

}  // namespace quarn
