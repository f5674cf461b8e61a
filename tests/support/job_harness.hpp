#pragma once
// What an in-process job runs against: a runtime, an image server, the
// registry, the publish queue (read back as the job's events) and a spool.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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
    void spawn(const std::string& id, std::uint64_t epoch, const ImageSpec& image,
               std::shared_ptr<SharedImages> shares = {}, std::chrono::seconds progress = {}) {
        auto created = registry_->create_job(id, epoch, image.size);
        ASSERT_TRUE(created);
        spawn_job(rt_.executor(), JobContext{.registry = registry_,
                                             .publish = *publish_,
                                             .spool = spool_,
                                             .rpc_id = id,
                                             .job_epoch = epoch,
                                             .image = image,
                                             .cancel = created->cancel,
                                             .targets = std::move(created->targets),
                                             .blocking = rt_.blocking(),
                                             .stream_options = {},
                                             .download_options = {},
                                             .shares = std::move(shares),
                                             .progress_interval = progress,
                                             .executor = {}});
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
