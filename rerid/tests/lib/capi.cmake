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

voduzo_add_gtest(rerid_capi_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_codec_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../../src/capi/rerid_c.cpp
  LIBS rerid_capi
  ENV WINSIM_ROOT=${CMAKE_CURRENT_BINARY_DIR}/capi_store_winsim)

voduzo_add_gtest(rerid_engine_backend_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_backend_test.cpp
  LIBS rerid_capi)
