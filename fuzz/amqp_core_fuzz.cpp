// The broker protocol core after a valid handshake, on arbitrary bytes from
// the broker, cut at arbitrary points, with the clock moving: never a crash,
// never a read out of bounds, never a delivery or a buffer past the limits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "broker_frames.hpp"
#include "core.hpp"

namespace {

using namespace quarn::amqp;
using namespace quarn::amqp::detail;
using namespace std::chrono_literals;

constexpr std::uint64_t kBodyLimit = 1 << 20;

struct Ignore : ReplySink {
    void fulfil(Value, Resume) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const TimePoint t0{};
    ProtocolCore core({"broker", 5672, "v", "u", "p", 30, {.max_body_size = kBodyLimit}, {}}, t0);
    core.receive(quarn::test::broker::handshake(10), t0);
    if (core.phase() != ProtocolCore::Phase::Open) std::abort();
    auto opened = core.open_channel(std::make_shared<Ignore>(), t0);
    if (!opened) std::abort();
    core.receive(quarn::test::broker::channel_open_ok(opened->id), t0);
    if (core.take_events().size() != 1) std::abort();
    if (!core.install_consumer(opened->id)) std::abort();
    // The first byte sets the chunk size and the clock's step per chunk.
    const std::size_t chunk = 1 + data[0] % 64;
    const auto step = std::chrono::milliseconds(1 + data[0] * 40);
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    TimePoint now = t0;
    while (!rest.empty() && core.phase() != ProtocolCore::Phase::Ended) {
        const auto piece = rest.substr(0, chunk);
        rest.remove_prefix(piece.size());
        now += step;
        core.receive(piece, now);
        core.tick(now);
        if (core.take_output().size() > (1u << 20)) std::abort();
        for (const auto& event : core.take_events()) {
            // The one waiter was answered before: nothing answers it again.
            if (std::holds_alternative<event::Replied>(event)) std::abort();
            if (const auto* d = std::get_if<event::Delivered>(&event);
                d != nullptr && d->delivery.body.size() > kBodyLimit) {
                std::abort();
            }
        }
    }
    return 0;
}
