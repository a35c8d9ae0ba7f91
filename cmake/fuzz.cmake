# libFuzzer targets, built only with -DZENTU_FUZZ=ON in a build folder of their own configured for clang:
#
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZENTU_FUZZ=ON -DZENTU_BENCH=OFF
#   cmake --build build-fuzz --target zencalvane_parser_fuzz
#   build-fuzz/zencalvane_parser_fuzz -max_total_time=60 -rss_limit_mb=2048 CORPUS zencalvane/fuzz/corpus
#
# `make test-fuzz` does exactly this. Everything in that folder is compiled with AddressSanitizer and
# UBSan, so the runtime code the targets link is checked as well as the code under test. Clang's warning
# set differs from g++'s: there warnings stay warnings, as the g++ builds already hold every file to
# -Werror and a new clang diagnostic in someone else's file should not stop the fuzzing.
option(ZENTU_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(NOT ZENTU_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZENTU_FUZZ needs clang: configure a fresh folder with CC=clang CXX=clang++")
endif()

add_compile_options(-Wno-error)
if(NOT ZENTU_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The host message parser and field builders; their sources are compiled in directly so the target needs
# nothing of the module library but them (and the runtime's trace for the consistency-error log).
add_executable(zencalvane_parser_fuzz
  ${CMAKE_SOURCE_DIR}/zencalvane/fuzz/parser_fuzz.cc
  ${CMAKE_SOURCE_DIR}/zencalvane/tab_campos.cc
  ${CMAKE_SOURCE_DIR}/zencalvane/erro_consist.cc)
target_include_directories(zencalvane_parser_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/zencalvane)
target_compile_options(zencalvane_parser_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(zencalvane_parser_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(zencalvane_parser_fuzz PRIVATE krpr)
