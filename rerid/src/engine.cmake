# rerid_engine: store options, resilient file set reads and writes, the asynchronous I/O runtime
# and block-data writer, and the chunk level.
set(_eng ${CMAKE_CURRENT_LIST_DIR})
add_library(rerid_engine STATIC
  ${_eng}/db/async_file.cpp
  ${_eng}/db/async_runtime.cpp
  ${_eng}/db/chunk.cpp
  ${_eng}/util/error_chain.cpp
  ${_eng}/util/file_set_io.cpp
)
target_include_directories(rerid_engine PUBLIC ${_eng})
target_link_libraries(rerid_engine PUBLIC rerid_primitives Threads::Threads)

include(${_eng}/../tests/engine/engine.cmake)
