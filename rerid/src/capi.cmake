# librerid.so: the C interface over the store engine (handles, errors, key ring, builder, store
# calls, logging bridge). Only the rerid_* functions are exported.
set(_capi ${CMAKE_CURRENT_LIST_DIR})
add_library(rerid_capi STATIC ${_capi}/capi/store_settings.cpp ${_capi}/capi/engine_backend.cpp)
target_include_directories(rerid_capi PUBLIC ${_capi})
target_link_libraries(rerid_capi PUBLIC rerid_codecs rerid_store rerid_engine winsim_paths winsim_shares)

add_library(rerid SHARED ${_capi}/capi/rerid_c.cpp)
target_link_libraries(rerid PRIVATE rerid_capi)
set_target_properties(rerid PROPERTIES
  C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
target_link_options(rerid PRIVATE -Wl,--exclude-libs,ALL)

include(${_capi}/../tests/lib/capi.cmake)
