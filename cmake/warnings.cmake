# Strict warnings for the project's own code only; third-party headers come in
# through imported targets and are treated as system headers.
add_library(qp_warnings INTERFACE)
target_compile_options(qp_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
# g++ is the compiler warnings are held to; the clang fuzz build reports its own
# without failing.
if(NOT QP_SANITIZE STREQUAL "fuzzer")
  target_compile_options(qp_warnings INTERFACE -Werror)
endif()
