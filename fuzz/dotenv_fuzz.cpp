// The .env reader on arbitrary file contents.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main/dotenv.hpp"

// Parses the input as .env text and aborts, which the fuzzer reports as a crash, when an entry has
// an empty key.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& entry : quarn::dotenv::parse(text)) {
        if (entry.key.empty()) std::abort();
    }
    return 0;
}
