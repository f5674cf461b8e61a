#pragma once
// What image-distribute-status answers, also served on GET /jobs for the
// status view, which cannot wait for a response on the event queue while
// the dispatcher consumes it.

#include <nlohmann/json.hpp>

#include "registry/registry.hpp"

namespace quarn {

/// {"jobs":[...]}: one row per registered job, sorted by rpc_id.
nlohmann::json status_data(const JobRegistry& registry);

}  // namespace quarn
