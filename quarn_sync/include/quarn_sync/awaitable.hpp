#pragma once
// What every coroutine here shares: the completion token that hands an error
// back as a value, and the one note on a GCC 12 fault that shapes some call
// sites (they point here).
//
// GCC 12 destroys a class temporary that lives in a co_await expression's
// full expression twice: a braced argument, a defaulted class argument of a
// coroutine, a lambda's closure, the result of either arm of ?:. Anything
// that owns memory (a string, a shared_ptr) then frees it twice. The call
// sites name such values as locals, or pass them by reference or as an
// argument of the initiation, instead. Clang and newer GCC are not affected.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn::sync {

/// co_await ... (use_tuple) yields (error_code, results...) instead of
/// throwing: errors stay values.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace quarn::sync
