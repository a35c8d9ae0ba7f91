# The ini files through the cache (reads, sets, removals on any file content) and the strict date parsers.
zentu_fuzz_target(kr_inifile_fuzz ${CMAKE_CURRENT_LIST_DIR}/kr_inifile_fuzz.cc LIBS krpr)
