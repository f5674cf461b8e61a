// The job room's headers and those of every room below it are reachable.
#include "counters/metrics.hpp"
#include "job/fetch.hpp"
#include "registry/registry.hpp"
#include "runtime/blocking.hpp"
#include "transfer/spec.hpp"
