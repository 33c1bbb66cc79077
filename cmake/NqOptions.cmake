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
    # clang's function check writes type data between a function's first jump
    # and its code, which the disassembly check of the SIMD levels would read
    # as instructions; g++ has no such check either.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      add_compile_options(-fno-sanitize=function)
    endif()
  endif()
  # One shared ASan runtime for programs, libraries and Python modules, as g++
  # has it: the interpreter preloads it, and the programs a test starts inherit
  # that preload, which clang's default static runtime would refuse.
  if(NQ_SANITIZE MATCHES "address" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
      OUTPUT_VARIABLE _nq_clang_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libasan -Wl,-rpath,${_nq_clang_runtime_dir})
  endif()
endif()

if(NQ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "NQ_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

# nq_batch_sources(<target>)
# The sanitizer and fuzz trees, and any tree configured with NQ_BATCH, are
# built from scratch on every test run: there the target's files compile in
# batches of eight, which about halves its build, since the standard and
# logging templates are instantiated once per batch. Other trees compile file
# by file, for quick rebuilds and honest includes. Files with their own
# compile options (the SIMD levels) are never batched.
option(NQ_BATCH "Compile in batches of eight files, as a tree built from scratch for one run" OFF)
function(nq_batch_sources target)
  if(NQ_SANITIZE OR NQ_FUZZ OR NQ_BATCH)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# The same trees link with lld where the compiler finds it: linking a few
# hundred sanitizer programs took a tenth of their build, lld takes a third
# of that.
if(NQ_SANITIZE OR NQ_FUZZ OR NQ_BATCH)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld NQ_HAVE_LLD)
  if(NQ_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
