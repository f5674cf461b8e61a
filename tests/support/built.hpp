#pragma once
// Where the programs under test are. A driver knows the build it was compiled
// in; a variable of the same name in its environment names another build of
// the same tree instead (the clang stage runs the g++ build's drivers against
// its own service rather than compiling them again).
#include <cstdlib>
#include <string>

namespace quarn::test {

inline std::string built(const char* variable, const char* compiled_in) {
    const char* chosen = std::getenv(variable);
    return chosen != nullptr && *chosen != '\0' ? chosen : compiled_in;
}

}  // namespace quarn::test
