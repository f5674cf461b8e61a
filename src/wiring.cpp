#include "wiring.hpp"

namespace quarn {

asio::awaitable<std::expected<Components, StartupFailure>> start_components(const Config&,
                                                                            Runtime&) {
    co_return Components{};
}

asio::awaitable<void> shutdown_components(Components&) {
    co_return;
}

}  // namespace quarn
