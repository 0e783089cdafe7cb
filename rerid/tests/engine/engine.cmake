# Tests of rerid_engine.
set(_et ${CMAKE_CURRENT_LIST_DIR})
find_package(OpenSSL REQUIRED)
voduzo_add_gtest(rerid_engine_tests
  SOURCES
    ${_et}/async_file_test.cpp
    ${_et}/chunk_test.cpp
    ${_et}/file_set_io_test.cpp
    ${_et}/options_test.cpp
  LIBS rerid_engine OpenSSL::Crypto testbed_temp_dir)
target_compile_definitions(rerid_engine_tests PRIVATE RERID_TREE_CHECKER="${_et}/check_store_tree.py")
target_include_directories(rerid_engine_tests PRIVATE ${_et})
