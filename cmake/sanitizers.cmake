if(QP_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QP_SANITIZE STREQUAL "thread")
  # GCC warns that TSan does not model atomic_thread_fence, which Asio uses
  # internally; the warning is about the tool, not our code.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT QP_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QP_SANITIZE must be empty, 'address' or 'thread', not '${QP_SANITIZE}'")
endif()
