# rerid_store: superchunks, writers, the open store and its block path, and store maintenance
# (verification epochs, compaction, trimming), on top of rerid_engine.
set(_sto ${CMAKE_CURRENT_LIST_DIR})
add_library(rerid_store STATIC
  ${_sto}/db/block_io.cpp
  ${_sto}/db/db.cpp
  ${_sto}/db/index_kinds.cpp
  ${_sto}/db/maintenance.cpp
  ${_sto}/db/store_create.cpp
  ${_sto}/db/unreadable.cpp
  ${_sto}/db/superchunk.cpp
  ${_sto}/db/verification.cpp
  ${_sto}/db/writer.cpp
)
target_link_libraries(rerid_store PUBLIC rerid_engine)

include(${_sto}/../tests/store/store.cmake)
