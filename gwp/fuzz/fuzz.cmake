# The GWP framing: mode-92 frames, the context read path and the tagged fields.
zentu_fuzz_target(gwp_frame_fuzz ${CMAKE_CURRENT_LIST_DIR}/gwp_frame_fuzz.cc LIBS gwp krpr)
