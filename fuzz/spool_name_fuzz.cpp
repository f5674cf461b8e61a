// spool_name on arbitrary URLs: never a path separator, never empty, at most
// 64 bytes of [A-Za-z0-9._-].
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/spool.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const std::string name = quarn::spool_name(url);
    if (name.empty() || name.size() > 64) std::abort();
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed) std::abort();
    }
    return 0;
}
