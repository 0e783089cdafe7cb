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

# The other process of the writer-lock test: a program of its own, outside the test list.
add_executable(rerid_writer_lock_child ${_st}/writer_lock_child.cpp)
target_link_libraries(rerid_writer_lock_child PRIVATE rerid_store)
add_dependencies(rerid_store_tests rerid_writer_lock_child)
target_compile_definitions(rerid_store_tests PRIVATE RERID_WRITER_LOCK_CHILD="$<TARGET_FILE:rerid_writer_lock_child>")

add_executable(rerid_store_bench ${_st}/store_bench.cpp ${_st}/../bench/bench_run.c)
target_link_libraries(rerid_store_bench PRIVATE rerid_store)

include(${_st}/../bench/bench.cmake)
