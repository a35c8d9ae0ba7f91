# The table streams of a load over a fresh staging file, and the "DPCHIP:" field of PDV requests.
#
# The units under test are compiled into each target, not taken from the library, so that their own
# branches carry the fuzzer's coverage instrumentation and guide it (the libraries get the sanitizers
# only); the library supplies the rest.
set(zencalvane_fuzz_unidades
  ${CMAKE_CURRENT_LIST_DIR}/../emv.cc
  ${CMAKE_CURRENT_LIST_DIR}/../tratatabelas.cc
  ${CMAKE_CURRENT_LIST_DIR}/../config_calvane.cc
  ${CMAKE_CURRENT_LIST_DIR}/../campos_pdv.cc)
zentu_fuzz_target(tabelas_fuzz ${CMAKE_CURRENT_LIST_DIR}/tabelas_fuzz.cc ${zencalvane_fuzz_unidades}
  LIBS zencalvane_core basico biblzentu gwp krpr)
zentu_fuzz_target(chip_fuzz ${CMAKE_CURRENT_LIST_DIR}/chip_fuzz.cc ${zencalvane_fuzz_unidades}
  LIBS zencalvane_core basico biblzentu gwp krpr)

include(${CMAKE_CURRENT_LIST_DIR}/consiste.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/chaves.cmake)
