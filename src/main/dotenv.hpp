#pragma once
// The `.env` pre-load: KEY=VALUE lines that seed variables not already set.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::dotenv {

struct Entry {
    std::string key;
    std::string value;
    friend bool operator==(const Entry&, const Entry&) = default;
};

/// Entries in file order, up to the first malformed one.
///
/// Accepted: blank lines; '#' comment lines; an optional `export ` prefix;
/// keys of letters, digits, '_' and '.', not starting with a digit; unquoted
/// values (trimmed, a ' #' starts a comment); 'single-quoted' values taken
/// literally; "double-quoted" values with \n \r \t \" \\ \$ escapes. Quoted
/// values may span lines.
std::vector<Entry> parse(std::string_view text);

/// The first ".env" in `start` or one of its parents.
std::optional<std::filesystem::path> find(const std::filesystem::path& start);

/// Reads the first ".env" found from the working directory upwards and sets
/// each variable that is not yet set. Silent on every failure.
void load();

}  // namespace quarn::dotenv
