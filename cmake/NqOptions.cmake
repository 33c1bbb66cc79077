# Compiler flags shared by every target of the project.

add_compile_options(-Wall -Wextra)
# Debug lines must not be compiled out: the level is chosen at run time.
add_compile_definitions(SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE)

if(NQ_SANITIZE)
  # Moderate optimisation keeps sanitizer runs fast. Line tables (-g1) are all
  # a sanitizer report needs for file, line and inlined frames; full debug
  # info would cost about a third more compile time in CI.
  add_compile_options(-fsanitize=${NQ_SANITIZE} -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=${NQ_SANITIZE})
  # GCC's flow analysis misfires on sanitizer-instrumented library code (std::regex, std::function).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  if(NQ_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

if(NQ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "NQ_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
endif()
