# Sanitizers apply to everything built here, so the runtime sees every frame.
if(KORVALITH_SANITIZE STREQUAL "thread")
  # Boost.Asio uses atomic_thread_fence, which GCC warns TSan cannot model; the fences are
  # redundant beside its mutexes.
  add_compile_options(-fsanitize=thread -g -O1 -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(KORVALITH_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g -O1)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT KORVALITH_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KORVALITH_SANITIZE must be empty, 'thread' or 'address'")
endif()
