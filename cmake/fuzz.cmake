# libFuzzer targets, built only with -DZENTU_FUZZ=ON in a build folder of their own configured for clang:
#
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZENTU_FUZZ=ON -DZENTU_BENCH=OFF
#   cmake --build build-fuzz --target fuzz_targets
#   build-fuzz/zencalvane_parser_fuzz -max_total_time=60 -rss_limit_mb=2048 CORPUS zencalvane/fuzz/corpus
#
# `make test-fuzz` does this for every target of FUZZ_TARGETS in the Makefile. Everything in that folder is compiled with AddressSanitizer and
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

# Every target: NAME from NAME.cc in some folder's fuzz/ subfolder, its seed corpus in fuzz/corpus/ beside it
# (the Makefile's FUZZ_TARGETS lists them). zentu_fuzz_target(NAME SOURCE... LIBS lib...)
function(zentu_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 F "" "" "LIBS")
  add_executable(${name} ${F_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_dependencies(fuzz_targets ${name})
endfunction()
add_custom_target(fuzz_targets)

# The host message parser and field builders; their sources are compiled in directly so the target needs
# nothing of the module library but them (and the runtime's trace for the consistency-error log).
zentu_fuzz_target(zencalvane_parser_fuzz
  ${CMAKE_SOURCE_DIR}/zencalvane/fuzz/parser_fuzz.cc
  ${CMAKE_SOURCE_DIR}/zencalvane/tab_campos.cc
  ${CMAKE_SOURCE_DIR}/zencalvane/erro_consist.cc
  LIBS krpr)
target_include_directories(zencalvane_parser_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/zencalvane)

# The other targets add themselves below, one include a folder.
file(GLOB zentu_fuzz_lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*/fuzz/fuzz.cmake)
foreach(list IN LISTS zentu_fuzz_lists)
  include(${list})
endforeach()
