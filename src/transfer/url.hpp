#pragma once
// The user information of image URLs, as the HTTP client itself reads it,
// so that what is hidden is exactly what the request would send.

#include <string>
#include <string_view>

namespace quarn {

/// The URL with its password replaced by "***", everything else as sent:
/// "https://user:***@host/path". When the URL does not parse, everything
/// between "://" and the last "@" is masked instead: "https://***@host/path".
/// A URL without a password, and any text without "://", comes back
/// unchanged, so free text from the dispatcher can go through it as well.
std::string redact_url(std::string_view url);

/// A proxy setting with its password masked as `redact_url` does. Without
/// a scheme ("user:password@host:port", which libcurl reads as http://) it
/// is masked as the HTTP proxy it stands for, and comes back without one.
std::string redact_proxy(std::string_view proxy);

/// Free text (libcurl's error texts, which quote URLs) with the password
/// of every URL in it masked as `redact_url` does; a URL runs from its
/// scheme to the next space, quote or angle bracket, less the punctuation
/// that ends a sentence's clause.
std::string redact_text(std::string_view text);

/// The URL without its user information ("user:password@"), for names
/// derived from it; the same fallback as `redact_url` when it does not parse.
std::string strip_userinfo(std::string_view url);

/// "host:port" of the URL, the host in lower case and the port the scheme's
/// when none is given; the URL itself when it does not parse.
std::string host_key(std::string_view url);

}  // namespace quarn
