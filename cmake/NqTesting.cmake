# Helpers that add tests, fuzz targets and benchmarks with one call each.

if(NQ_TESTS)
  find_package(GTest REQUIRED)
endif()

# nq_python_sanitizer_env(<out-var>)
# The environment an uninstrumented Python interpreter needs to load the
# modules of an address-sanitizer tree: the compiler's ASan runtime loads
# first, and the C++ runtime with it, or ASan finds no __cxa_throw to forward
# a module's exceptions to. Empty in other trees.
function(nq_python_sanitizer_env out)
  set(_env)
  if(NQ_SANITIZE MATCHES "address")
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      set(_asan_name libclang_rt.asan-x86_64.so)
    else()
      set(_asan_name libasan.so)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_asan_name}
      OUTPUT_VARIABLE _asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
      OUTPUT_VARIABLE _cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_env "LD_PRELOAD=${_asan_runtime}:${_cxx_runtime}" "ASAN_OPTIONS=detect_leaks=0:max_allocation_size_mb=256")
  endif()
  set(${out} ${_env} PARENT_SCOPE)
endfunction()

# nq_add_gtest(<name> LABELS <l>... SOURCES <src>... [LIBS <lib>...] [TIMEOUT <s>])
# One executable, one ctest entry carrying the given labels. Tests labelled
# "tsan" are also collected in the nq_tsan_tests target.
function(nq_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} nq_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET nq_test_pch)
    target_precompile_headers(${name} REUSE_FROM nq_test_pch)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(nq_tsan_tests ${name})
  endif()
endfunction()

# nq_add_fuzz_target(<name> SOURCES <src>... LIBS <lib>... REGRESSIONS <dir>
#                    [DICT <file>] [SEEDS <dir> SEEDS_TARGET <target> [REPLAY_SEEDS]]
#                    [OPTIONS <libFuzzer flag>...] LABELS <l>...)
# The source defines LLVMFuzzerTestOneInput (and optionally LLVMFuzzerInitialize).
# In a fuzz build it becomes a libFuzzer binary, built with its seeds by the
# target nq_fuzz_targets and listed in <build>/fuzz_targets.txt, one line of
# "name|binary|dictionary|seed folder|regression folder|options" each (the
# options separated by spaces), which scripts/test runs. In a test build a
# ctest replays every file of the regression folder through the same entry
# function, and with REPLAY_SEEDS every seed as well (SEEDS_TARGET must then
# exist in the test build too).
# The regression folder may be missing until the target's first finding is kept.
if(NQ_FUZZ)
  add_custom_target(nq_fuzz_targets)
  function(_nq_write_fuzz_manifest)
    get_property(_lines GLOBAL PROPERTY NQ_FUZZ_MANIFEST)
    list(JOIN _lines "\n" _content)
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${_content}\n")
  endfunction()
  # Written once every directory has added its targets.
  cmake_language(DEFER CALL _nq_write_fuzz_manifest)
endif()

function(nq_add_fuzz_target name)
  cmake_parse_arguments(ARG "REPLAY_SEEDS" "REGRESSIONS;DICT;SEEDS;SEEDS_TARGET" "SOURCES;LIBS;LABELS;OPTIONS" ${ARGN})
  if(NQ_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(nq_fuzz_targets ${name} ${ARG_SEEDS_TARGET})
    list(JOIN ARG_OPTIONS " " _options)
    set_property(GLOBAL APPEND PROPERTY NQ_FUZZ_MANIFEST
      "${name}|$<TARGET_FILE:${name}>|${ARG_DICT}|${ARG_SEEDS}|${ARG_REGRESSIONS}|${_options}")
  elseif(NQ_TESTS)
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
    set(_replayed ${ARG_REGRESSIONS})
    if(ARG_REPLAY_SEEDS)
      list(APPEND _replayed ${ARG_SEEDS})
      add_dependencies(${name}_replay ${ARG_SEEDS_TARGET})
    endif()
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${_replayed})
    set_tests_properties(${name}_replay PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600)
  endif()
endfunction()

# nq_add_bench(<name> SOURCES <src>... LIBS <lib>...)
function(nq_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
