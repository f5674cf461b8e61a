// Parameter records: any JSON value through decode_params and, when it
// decodes, validate_params, for every record.
#include <cstdint>
#include <string_view>

#include "methods/params.hpp"

namespace {

// A record that fails to decode is a normal outcome and ends the check; validation sees only
// decoded records, and its verdict is ignored.
template <class Record>
void check(const quarn::json::Value* params) {
    if (auto record = quarn::decode_params<Record>(params)) {
        static_cast<void>(quarn::validate_params(*record));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = quarn::json::parse(text);
    // Input that is not valid JSON becomes null, so decode_params is also exercised without
    // parameters.
    const quarn::json::Value* params = value ? &*value : nullptr;
    check<quarn::FetchParams>(params);
    check<quarn::DistributeParams>(params);
    check<quarn::FinishParams>(params);
    check<quarn::AbortParams>(params);
    if (value) static_cast<void>(quarn::json::dump(*value));
    return 0;
}
