# Tests of rerid_records.
set(_rt ${CMAKE_CURRENT_LIST_DIR})
find_package(PkgConfig REQUIRED)
pkg_check_modules(RERID_TEST_CBOR REQUIRED IMPORTED_TARGET libcbor)
pkg_check_modules(RERID_TEST_SODIUM REQUIRED IMPORTED_TARGET libsodium)

voduzo_add_gtest(rerid_records_tests
  SOURCES
    ${_rt}/cbor_codec_test.cpp
    ${_rt}/metadata_records_test.cpp
    ${_rt}/filter_records_test.cpp
    ${_rt}/pindex_records_test.cpp
    ${_rt}/kindex_records_test.cpp
    ${_rt}/records_oracle_test.cpp
    ${_rt}/alloc_probe.cpp
  LIBS rerid_records PkgConfig::RERID_TEST_CBOR PkgConfig::RERID_TEST_SODIUM testbed_temp_dir
  ENV PYTHON3=/usr/bin/python3)
target_include_directories(rerid_records_tests PRIVATE ${_rt})
