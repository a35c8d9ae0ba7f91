# The queues' piece cutter and joiner: control-mode pieces, legacy FF FF pieces and whole units.
zentu_fuzz_target(msgqueue_piece_fuzz ${CMAKE_CURRENT_LIST_DIR}/msgqueue_piece_fuzz.cc LIBS biblzentu gwp krpr)
