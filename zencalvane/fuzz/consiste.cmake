# The checks of PDV transaction requests: every transaction code, any body and service fields, cancellations
# looked up in a day's log of the target's own root.
zentu_fuzz_target(pdv_corpo_fuzz ${CMAKE_CURRENT_LIST_DIR}/pdv_corpo_fuzz.cc
  LIBS zencalvane_core basico biblzentu gwp krpr)
