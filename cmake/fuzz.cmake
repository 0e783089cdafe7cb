# voduzo_add_fuzz_target(<name> SOURCES <files...> SEEDS <files...> LIBS <targets...>
#                        [SEED_LIBS <targets...>] [MAX_LEN <bytes>])
# One fuzz target of fuzz/<name>/: SOURCES define LLVMFuzzerTestOneInput (and, when they need a
# set-up, LLVMFuzzerInitialize) over the reader in LIBS; SEEDS define fuzz::WriteSeeds, which makes
# the target's seeds with the project's own writers (SEED_LIBS: what only they need). Every tree gets
# fuzz_<name>_replay and the ctest test fuzz_replay.<name>, which feeds it the seeds and every kept
# input of fuzz/<name>/kept/. With VODUZO_FUZZ the tree also gets the libFuzzer program fuzz_<name>
# and its seed folder <build>/fuzz-seeds/<name>, both built by the target voduzo_fuzz, and a line
# "<name> <max_len>" in <build>/fuzz-targets.txt, the list scripts/fuzz runs.
function(voduzo_add_fuzz_target name)
  cmake_parse_arguments(F "" "MAX_LEN" "SOURCES;SEEDS;LIBS;SEED_LIBS" ${ARGN})
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 0)
  endif()
  set(_kept ${CMAKE_CURRENT_SOURCE_DIR}/${name}/kept)

  add_executable(fuzz_${name}_replay ${F_SOURCES} ${F_SEEDS})
  # A test program (its ctest test replays the seeds and kept findings), not a tool.
  voduzo_test_helper(fuzz_${name}_replay)
  target_link_libraries(fuzz_${name}_replay PRIVATE fuzz_replay_main ${F_LIBS} ${F_SEED_LIBS})
  add_test(NAME fuzz_replay.${name} COMMAND fuzz_${name}_replay --seeds ${_kept})
  # The replay caps one allocation at 1 GiB as scripts/fuzz does (-malloc_limit_mb=1024), so a kept
  # input of an unbounded allocation whose mend is undone fails here too; a sanitized tree enforces
  # the cap, others ignore the option.
  set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 600 LABELS fuzz
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::max_allocation_size_mb=1024")

  if(VODUZO_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    # libFuzzer's command line, not a tool of this tree.
    voduzo_test_helper(fuzz_${name})
    target_link_libraries(fuzz_${name} PRIVATE fuzz_support ${F_LIBS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set(_seeds ${CMAKE_BINARY_DIR}/fuzz-seeds/${name})
    add_custom_command(OUTPUT ${_seeds}.stamp
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${_seeds}
      COMMAND fuzz_${name}_replay --write-seeds ${_seeds}
      COMMAND ${CMAKE_COMMAND} -E touch ${_seeds}.stamp
      DEPENDS fuzz_${name}_replay
      COMMENT "Writing the seeds of fuzz target ${name}")
    add_custom_target(fuzz_${name}_seeds DEPENDS ${_seeds}.stamp)
    add_dependencies(voduzo_fuzz fuzz_${name} fuzz_${name}_seeds)
    set_property(GLOBAL APPEND PROPERTY VODUZO_FUZZ_TARGET_LINES "${name} ${F_MAX_LEN}")
  endif()
endfunction()

# Writes <build>/fuzz-targets.txt from the targets added so far; called once, after the last one.
function(voduzo_write_fuzz_target_list)
  get_property(_lines GLOBAL PROPERTY VODUZO_FUZZ_TARGET_LINES)
  list(JOIN _lines "\n" _text)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${_text}\n")
endfunction()
