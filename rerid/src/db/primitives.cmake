# rerid_primitives: error kinds, file seam and utilities, digests, retry loop, network share,
# key-index operations and the presence-index file (sources in src/db and src/util).
set(_prim ${CMAKE_CURRENT_LIST_DIR})
set(_util ${_prim}/../util)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RERID_B2 REQUIRED IMPORTED_TARGET libb2)

add_library(rerid_primitives STATIC
  ${_util}/backtrace.cpp
  ${_util}/../blake2b32.cpp
  ${_util}/digest.cpp
  ${_util}/faulty_file_ops.cpp
  ${_util}/file_ops.cpp
  ${_util}/file_set.cpp
  ${_util}/random_source.cpp
  ${_util}/temp_file.cpp
  ${_util}/transient.cpp
  ${_util}/versioned_data.cpp
  ${_util}/debug_text.cpp
  ${_util}/io_error.cpp
  ${_util}/log.cpp
  ${_util}/network_share.cpp
  ${_util}/secret.cpp
  ${_util}/util_classifier.cpp
  ${_util}/store_error.cpp
  ${_util}/util_error.cpp
  ${_prim}/async_file_error.cpp
  ${_prim}/codec_error.cpp
  ${_prim}/engine_errors.cpp
  ${_prim}/index_errors.cpp
  ${_prim}/index_files.cpp
  ${_prim}/retryable_processor.cpp
)
target_include_directories(rerid_primitives PUBLIC ${_prim}/..)
target_link_libraries(rerid_primitives
  PUBLIC rerid_records winsim_files winsim_messages winsim_shares winsim_text
  PRIVATE winsim_json boost_stacktrace_backtrace ${CMAKE_DL_LIBS} OpenSSL::Crypto PkgConfig::RERID_B2 blake3)

include(${_prim}/../../tests/primitives/primitives.cmake)
