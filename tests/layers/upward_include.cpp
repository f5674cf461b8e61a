// The job room reaching for a header of the methods room above it: this
// must not compile with the job room's include paths.
#include "methods/params.hpp"
