#pragma once
// Reading the JSON log lines a child process wrote.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace quarn::test {

/// The lines that have ended: a last one with no newline yet is still being
/// written by a process that runs on, and is left for the next read.
inline std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (in.eof()) break;
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

/// Every line of every daily file in `dir`, in file-name order.
inline std::vector<nlohmann::json> json_log(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With `ec`, a missing directory gives an empty list instead of an exception. Iteration order
    // is unspecified, hence the sort.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<nlohmann::json> lines;
    for (const auto& f : files) {
        for (auto& l : json_lines(read_file(f))) lines.push_back(std::move(l));
    }
    return lines;
}

inline std::vector<std::string> messages(const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> out;
    // A record without a message adds an empty string, so positions still match `lines`.
    for (const auto& l : lines) out.push_back(l.value("message", ""));
    return out;
}

}  // namespace quarn::test
