# Tests of rerid_store.
set(_st ${CMAKE_CURRENT_LIST_DIR})
find_package(OpenSSL REQUIRED)
voduzo_add_gtest(rerid_store_tests
  SOURCES
    ${_st}/store_e2e_test.cpp
    ${_st}/superchunk_test.cpp
    ${_st}/db_open_test.cpp
    ${_st}/crash_test.cpp
    ${_st}/batch_test.cpp
  LIBS rerid_store OpenSSL::Crypto testbed_temp_dir)
target_compile_definitions(rerid_store_tests PRIVATE RERID_TREE_CHECKER="${_st}/../engine/check_store_tree.py")
target_include_directories(rerid_store_tests PRIVATE ${_st} ${_st}/../engine)

add_executable(rerid_store_bench ${_st}/store_bench.cpp)
target_link_libraries(rerid_store_bench PRIVATE rerid_store)
