# Both benchmarks' command lines and scratch data, run as child processes.
voduzo_add_gtest(rerid_bench_command_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_command_test.cpp
                 LIBS testbed_files testbed_process testbed_temp_dir
                 ENV WINSIM_ROOT=${CMAKE_CURRENT_BINARY_DIR}/bench_command_winsim)
target_compile_definitions(rerid_bench_command_test PRIVATE
  RERID_STORE_BENCH="$<TARGET_FILE:rerid_store_bench>" RERID_CAPI_BENCH="$<TARGET_FILE:rerid_capi_bench>")
add_dependencies(rerid_bench_command_test rerid_store_bench rerid_capi_bench)
