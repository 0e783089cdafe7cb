# rerid_records: the CBOR codec of the chunk store and every stored record.
set(_rec ${CMAKE_CURRENT_LIST_DIR})
add_library(rerid_records STATIC
  ${_rec}/cbor.cpp
  ${_rec}/cbor_error.cpp
  ${_rec}/filters.cpp
  ${_rec}/key_hash.cpp
  ${_rec}/kindex_cbor.cpp
  ${_rec}/pindex.cpp
  ${_rec}/records.cpp
)
target_include_directories(rerid_records PUBLIC ${_rec}/..)

include(${_rec}/../../tests/records.cmake)
