# rerid_codecs: block compression (none, lz4, snappy), AES-GCM-SIV with its POLYVAL, and the
# key ring's slots and master-key derivation.
set(_codec ${CMAKE_CURRENT_LIST_DIR})
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RERID_LZ4 REQUIRED IMPORTED_TARGET liblz4)
find_library(RERID_SNAPPY_LIB snappy REQUIRED)

add_library(rerid_codecs STATIC
  ${_codec}/codec/aes_gcm_siv.cpp
  ${_codec}/codec/block_codec.cpp
  ${_codec}/codec/compression.cpp
  ${_codec}/codec/keyring.cpp
  ${_codec}/codec/polyval.cpp
)
target_include_directories(rerid_codecs PUBLIC ${_codec})
target_link_libraries(rerid_codecs PUBLIC rerid_primitives PRIVATE OpenSSL::Crypto PkgConfig::RERID_LZ4 ${RERID_SNAPPY_LIB})

include(${_codec}/../tests/lib/codecs.cmake)
