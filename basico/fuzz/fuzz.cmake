# The transaction log's day files (reads, scans and inserts on any file content) and the card brand table.
zentu_fuzz_target(nbibllog_fuzz ${CMAKE_CURRENT_LIST_DIR}/nbibllog_fuzz.cc LIBS basico biblzentu gwp krpr)

# The masking of card numbers and tracks in audit records.
zentu_fuzz_target(audit_mascara_fuzz ${CMAKE_CURRENT_LIST_DIR}/audit_mascara_fuzz.cc LIBS basico biblzentu gwp krpr)
