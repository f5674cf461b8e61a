#pragma once
// What an in-process job runs against: a runtime, an image server, the
// registry, the publish queue (read back as the job's events) and a spool.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "async_runtime.hpp"
#include "http_server.hpp"
#include "job/runner.hpp"
#include "temp_dir.hpp"

namespace quarn::test {

class JobHarness : public ::testing::Test {
  protected:
    JobHarness() {
        auto [tx, rx] = make_publish_queue();
        publish_.emplace(std::move(tx));
        events_.emplace(std::move(rx));
        spool_.dir = dir_ / "spool";
    }

    /// Registers job `id` for `image` and starts it as the service does.
    /// Without `shares`, the job downloads an image of its own.
    void spawn(const std::string& id, std::uint64_t epoch, const ImageSpec& image,
               std::shared_ptr<SharedImages> shares = {}, std::chrono::seconds progress = {}) {
        auto created = registry_->create_job(id, epoch, image.size);
        ASSERT_TRUE(created);
        if (!shares) {
            shares = SharedImages::create({.spool = spool_,
                                           .executor = rt_.executor(),
                                           .blocking = rt_.blocking(),
                                           .download = {},
                                           .by_digest = false});
        }
        auto services = std::make_shared<const JobServices>(JobServices{
            .registry = registry_,
            .publish = *publish_,
            .spool = spool_,
            .executor = rt_.executor(),
            .blocking = rt_.blocking(),
            .stream_options = {},
            .images = std::move(shares),
            .progress_interval = progress,
        });
        spawn_job(JobContext{.services = std::move(services),
                             .job = std::move(created->job),
                             .targets = std::move(created->targets),
                             .image = image});
    }

    /// The registered job `id`; null (and a failure) when there is none.
    std::shared_ptr<Job> job(const std::string& id) const {
        auto found = registry_->find(id);
        EXPECT_TRUE(found) << "no job " << id;
        return found ? *found : nullptr;
    }

    /// As image-distribute-finish does; false (and a failure) when there
    /// is no job `id`, so that a test that expected one fails, not crashes.
    bool finish_targets(const std::string& id) const {
        const auto found = job(id);
        return found && found->finish_targets().has_value();
    }

    /// As image-distribute-abort does.
    bool abort(const std::string& id) const {
        auto found = registry_->find(id);
        if (found) (*found)->cancel(CancelReason::Abort);
        return found.has_value();
    }

    TempDir dir_;
    AsyncRuntime rt_;
    HttpServer http_;
    std::shared_ptr<JobRegistry> registry_ = std::make_shared<JobRegistry>();
    std::optional<PublishSender> publish_;
    std::optional<PublishReceiver> events_;
    Spool spool_;
};

}  // namespace quarn::test

namespace quarn::test {

/// The event's kind when it is a `Kind`; a failure and a default otherwise.
template <class Kind>
const Kind& kind_of(const JobEvent& event) {
    if (const auto* kind = std::get_if<Kind>(&event.kind)) return *kind;
    ADD_FAILURE() << "not of the kind asked for: " << event.to_json();
    static const Kind none{};
    return none;
}

inline bool is_terminal(const JobEvent& event) {
    return std::holds_alternative<TerminalEvent>(event.kind);
}

}  // namespace quarn::test

namespace quarn {
// gtest prints an event as it goes on the wire.
inline void PrintTo(const JobEvent& event, std::ostream* out) {
    *out << event.to_json();
}
}  // namespace quarn
