# Tests of rerid_records.
set(_rt ${CMAKE_CURRENT_LIST_DIR})
