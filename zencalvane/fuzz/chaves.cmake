# Field 61 of an "0810": the working-key walk on arbitrary bytes.
zentu_fuzz_target(chaves_fuzz ${CMAKE_CURRENT_LIST_DIR}/chaves_fuzz.cc LIBS zencalvane_core basico biblzentu gwp krpr)
