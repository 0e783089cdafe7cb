# Tests of rerid_primitives.
set(_pt ${CMAKE_CURRENT_LIST_DIR})
voduzo_add_gtest(rerid_primitives_tests
  SOURCES
    ${_pt}/digest_test.cpp
    ${_pt}/error_text_test.cpp
    ${_pt}/file_utils_test.cpp
    ${_pt}/index_files_test.cpp
    ${_pt}/kindex_ops_test.cpp
    ${_pt}/network_share_test.cpp
    ${_pt}/retry_test.cpp
  LIBS rerid_primitives winsim_shares testbed_machine_root testbed_temp_dir)
