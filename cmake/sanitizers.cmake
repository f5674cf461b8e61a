# Sanitizer reports need file and line, not full debug information, which
# costs a tenth of the build.
if(QP_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -g1)
  add_link_options(-fsanitize=address,undefined)
elseif(QP_SANITIZE STREQUAL "thread")
  # TSan does not model atomic_thread_fence, and Asio's reference counts end
  # in one (release decrement, then an acquire fence before the delete), so
  # TSan reports a race on every executor or handler freed on another thread
  # than the one that used it last. Without std::atomic, Asio counts with
  # acq_rel builtins, which TSan follows.
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=thread)
elseif(QP_SANITIZE STREQUAL "fuzzer")
  # libFuzzer builds (clang only): coverage for every library, the fuzzer's
  # main only in the fuzz targets.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(NOT QP_LIBCXX)
    # libstdc++ 12 offers std::expected only from __cpp_concepts 202002,
    # which clang 16 implements but does not announce.
    add_compile_options(-D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined)
  endif()
elseif(NOT QP_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QP_SANITIZE must be empty, 'address', 'thread' or 'fuzzer', not '${QP_SANITIZE}'")
endif()
