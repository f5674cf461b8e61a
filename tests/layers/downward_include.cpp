// The job room's headers and those of every room below it are reachable.
#include "job/fetch.hpp"
#include "ops/metrics.hpp"
#include "registry/spec.hpp"
#include "runtime/blocking.hpp"
