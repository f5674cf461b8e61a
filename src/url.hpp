#pragma once

#include <string>
#include <string_view>

namespace quarn {

/// The URL with the password of its user information replaced by "***", for
/// log lines: "https://user:***@host/path". Anything else is kept as it is.
std::string redact_url(std::string_view url);

}  // namespace quarn
