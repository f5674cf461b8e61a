/*
 * Finds a .env file, turns its text into key/value entries and seeds the process environment with
 * them. load searches from the working directory upwards, reads the file whole and hands the text
 * to parse, which drives a Reader over it one entry at a time. The Reader keeps a single position
 * that its methods advance, so parse must call them in the order in which the parts of a line
 * appear. Since load calls setenv, it has to run before other threads use the environment.
 */
#include "main/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quarn::dotenv {

namespace {

bool is_blank(char c) {
    // Counting the carriage return as blank trims the \r of a \r\n line end from unquoted values.
    // The newline is left out because it ends an entry.
    return c == ' ' || c == '\t' || c == '\r';
}

bool is_key_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_key_char(char c) {
    return is_key_start(c) || (c >= '0' && c <= '9') || c == '.';
}

// A cursor over the file text; every read method either consumes what it
// recognises or leaves the position alone and reports failure.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++pos_;
    }

    void skip_line() {
        while (!at_end() && peek() != '\n') ++pos_;
        if (!at_end()) ++pos_;
    }

    bool consume(std::string_view word) {
        if (text_.substr(pos_).starts_with(word)) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    std::optional<std::string> key() {
        if (!is_key_start(peek())) return std::nullopt;
        const std::size_t start = pos_;
        while (!at_end() && is_key_char(peek())) ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    std::optional<std::string> value() {
        if (peek() == '\'') return single_quoted();
        if (peek() == '"') return double_quoted();
        return unquoted();
    }

    // After a quoted value only blanks and a comment may follow on the line.
    bool end_of_entry() {
        skip_blanks();
        if (at_end() || peek() == '\n' || peek() == '#') {
            skip_line();
            return true;
        }
        return false;
    }

  private:
    std::optional<std::string> single_quoted() {
        const std::size_t close = text_.find('\'', pos_ + 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string value(text_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
        return value;
    }

    std::optional<std::string> double_quoted() {
        std::string value;
        for (std::size_t i = pos_ + 1; i < text_.size(); ++i) {
            const char c = text_[i];
            if (c == '"') {
                pos_ = i + 1;
                return value;
            }
            // A backslash that is the last character of the text has nothing to escape; it is
            // taken as it is, and the loop then ends as unterminated.
            if (c != '\\' || i + 1 == text_.size()) {
                value += c;
                continue;
            }
            const char next = text_[++i];
            switch (next) {
                case 'n':
                    value += '\n';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case 't':
                    value += '\t';
                    break;
                case '"':
                case '\\':
                case '$':
                    value += next;
                    break;
                default:
                    // An unknown escape keeps its backslash, so \d stays two characters.
                    value += '\\';
                    value += next;
            }
        }
        return std::nullopt;  // unterminated
    }

    std::optional<std::string> unquoted() {
        std::size_t end = pos_;
        while (end < text_.size() && text_[end] != '\n') {
            // A # starts a comment only after a blank and not as the first character: a#b # c
            // gives a#b once the blank before the comment is trimmed.
            if (text_[end] == '#' && end > pos_ && is_blank(text_[end - 1])) break;
            ++end;
        }
        std::string_view value = text_.substr(pos_, end - pos_);
        while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
        pos_ = end;
        skip_line();
        return std::string(value);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::vector<Entry> parse(std::string_view text) {
    std::vector<Entry> entries;
    Reader in(text);
    while (true) {
        in.skip_blanks();
        if (in.at_end()) break;
        if (in.peek() == '\n' || in.peek() == '#') {
            in.skip_line();
            continue;
        }
        if (in.consume("export ") || in.consume("export\t")) in.skip_blanks();
        auto key = in.key();
        if (!key) break;
        in.skip_blanks();
        if (!in.consume("=")) break;
        in.skip_blanks();
        // Has to be noted before value moves the cursor past the opening quote. Unquoted values
        // have already consumed their line, so only quoted ones need end_of_entry.
        const bool quoted = in.peek() == '\'' || in.peek() == '"';
        auto value = in.value();
        if (!value || (quoted && !in.end_of_entry())) break;
        entries.push_back({std::move(*key), std::move(*value)});
    }
    return entries;
}

std::optional<std::filesystem::path> find(const std::filesystem::path& start) {
    std::error_code ec;
    for (std::filesystem::path dir = start;; dir = dir.parent_path()) {
        const auto candidate = dir / ".env";
        // With ec passed, a directory that cannot be examined counts as having no .env instead of
        // throwing, and the search goes on upwards.
        if (std::filesystem::exists(candidate, ec)) return candidate;
        // The root is its own parent and a relative path runs out to an empty one; without this
        // test the loop would not end. From /a/b the order is /a/b, /a, /.
        if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
    }
}

void load() {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return;
    const auto path = find(cwd);
    if (!path) return;
    std::ifstream file(*path, std::ios::binary);
    if (!file) return;
    std::ostringstream text;
    text << file.rdbuf();
    if (!file && !file.eof()) return;
    // When a key occurs twice the first entry wins, since the second finds the variable set.
    for (const auto& entry : parse(text.str())) {
        // Never override what the environment already says.
        ::setenv(entry.key.c_str(), entry.value.c_str(), 0);
    }
}

}  // namespace quarn::dotenv
