# Strict warnings for the project's own code only; third-party headers come in
# through imported targets and are treated as system headers. The code builds
# warning-free under both g++ 12 and clang 16 (FreeBSD's base compiler).
add_library(qp_warnings INTERFACE)
target_compile_options(qp_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough -Werror)
