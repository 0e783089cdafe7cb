add_executable(rerid_capi_c_test ${CMAKE_CURRENT_LIST_DIR}/capi_c_test.c)
set_target_properties(rerid_capi_c_test PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(rerid_capi_c_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../src)
target_link_libraries(rerid_capi_c_test PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(rerid_capi_c_test rerid)
add_test(NAME rerid_capi_c_calls COMMAND rerid_capi_c_test $<TARGET_FILE:rerid> ${CMAKE_CURRENT_BINARY_DIR}/capi_c_scratch)
set_tests_properties(rerid_capi_c_calls PROPERTIES ENVIRONMENT "WINSIM_ROOT=${CMAKE_CURRENT_BINARY_DIR}/capi_c_winsim")

voduzo_add_gtest(rerid_capi_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capi_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../../src/capi/rerid_c.cpp
  LIBS rerid_capi
  ENV WINSIM_ROOT=${CMAKE_CURRENT_BINARY_DIR}/capi_winsim)

add_executable(rerid_capi_replay_test ${CMAKE_CURRENT_LIST_DIR}/capi_replay_test.c)
set_target_properties(rerid_capi_replay_test PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(rerid_capi_replay_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../src)
target_link_libraries(rerid_capi_replay_test PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(rerid_capi_replay_test rerid)
# The store it writes is kept for the tools' tests (fixture rerid_library_store).
set(_replay_store ${CMAKE_BINARY_DIR}/rerid/src/capi_replay_store)
add_test(NAME rerid_capi_replay_clean COMMAND ${CMAKE_COMMAND} -E rm -rf ${_replay_store})
add_test(NAME rerid_capi_replay COMMAND rerid_capi_replay_test $<TARGET_FILE:rerid> ${_replay_store})
set_tests_properties(rerid_capi_replay_clean PROPERTIES FIXTURES_SETUP rerid_replay_clean)
set_tests_properties(rerid_capi_replay PROPERTIES FIXTURES_REQUIRED rerid_replay_clean FIXTURES_SETUP rerid_library_store
  ENVIRONMENT "WINSIM_ROOT=${CMAKE_CURRENT_BINARY_DIR}/capi_replay_winsim")

# The same replay through the agent's Windows-form paths, each on a machine of its own: drive D: as
# the path mapper places it, and a share of the share table reached with credentials. The setup
# step empties the machine and makes the drive root or the share.
add_executable(rerid_capi_replay_machine ${CMAKE_CURRENT_LIST_DIR}/capi_replay_machine.cpp)
target_link_libraries(rerid_capi_replay_machine PRIVATE winsim_shares)
set(_drive_machine ${CMAKE_CURRENT_BINARY_DIR}/capi_replay_drive_winsim)
add_test(NAME rerid_capi_replay_drive_setup COMMAND rerid_capi_replay_machine drive ${_drive_machine}/drives/d)
add_test(NAME rerid_capi_replay_drive
  COMMAND rerid_capi_replay_test $<TARGET_FILE:rerid> "D:\\replay" ${_drive_machine}/drives/d/replay)
set_tests_properties(rerid_capi_replay_drive_setup PROPERTIES FIXTURES_SETUP rerid_replay_drive
  ENVIRONMENT "WINSIM_ROOT=${_drive_machine}")
set_tests_properties(rerid_capi_replay_drive PROPERTIES FIXTURES_REQUIRED rerid_replay_drive
  ENVIRONMENT "WINSIM_ROOT=${_drive_machine}")
set(_share_machine ${CMAKE_CURRENT_BINARY_DIR}/capi_replay_share_winsim)
add_test(NAME rerid_capi_replay_share_setup
  COMMAND rerid_capi_replay_machine share ${_share_machine}/share-folder "\\\\srv\\share" backup Share-pw-7)
add_test(NAME rerid_capi_replay_share
  COMMAND rerid_capi_replay_test $<TARGET_FILE:rerid> "\\\\srv\\share\\replay" ${_share_machine}/share-folder/replay
          backup Share-pw-7)
set_tests_properties(rerid_capi_replay_share_setup PROPERTIES FIXTURES_SETUP rerid_replay_share
  ENVIRONMENT "WINSIM_ROOT=${_share_machine}")
set_tests_properties(rerid_capi_replay_share PROPERTIES FIXTURES_REQUIRED rerid_replay_share
  ENVIRONMENT "WINSIM_ROOT=${_share_machine}")

# Write throughput through the C interface (a command to run by hand; see its usage). The smoke
# test only shows that it runs.
add_executable(rerid_capi_bench ${CMAKE_CURRENT_LIST_DIR}/capi_bench.c
               ${CMAKE_CURRENT_LIST_DIR}/../bench/bench_run.c)
set_target_properties(rerid_capi_bench PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(rerid_capi_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../src)
target_link_libraries(rerid_capi_bench PRIVATE rerid)
add_test(NAME rerid_capi_bench_smoke COMMAND rerid_capi_bench ${CMAKE_CURRENT_BINARY_DIR} 8)
set_tests_properties(rerid_capi_bench_smoke PROPERTIES ENVIRONMENT "WINSIM_ROOT=${CMAKE_CURRENT_BINARY_DIR}/capi_bench_winsim")

voduzo_add_gtest(rerid_capi_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_codec_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../../src/capi/rerid_c.cpp
  LIBS rerid_capi testbed_files testbed_json testbed_temp_dir
  ENV WINSIM_ROOT=${CMAKE_CURRENT_BINARY_DIR}/capi_store_winsim)

voduzo_add_gtest(rerid_engine_backend_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_backend_test.cpp
  LIBS rerid_capi testbed_temp_dir)

voduzo_add_gtest(rerid_maintenance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/maintenance_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../../src/capi/rerid_c.cpp
  LIBS rerid_capi testbed_temp_dir
  ENV WINSIM_ROOT=${CMAKE_CURRENT_BINARY_DIR}/maintenance_winsim)
