# Every test executable labelled "concurrency": the ThreadSanitizer tree builds this target alone.
add_custom_target(voduzo_concurrency_tests)

# voduzo_add_gtest(<name> SOURCES <files...> LIBS <targets...> [ENV <VAR=value...>] [TIMEOUT <seconds>]
#                  [LABELS <labels...>] [RESOURCE_LOCK <name>] [SERIAL])
# Builds a GoogleTest executable and registers each of its cases with ctest (time limit 600 s unless
# TIMEOUT says otherwise), with the ctest labels given. The label "concurrency" marks tests that the
# ThreadSanitizer tree (VODUZO_SANITIZE_THREAD) runs as well. RESOURCE_LOCK keeps its cases from
# running beside any other test that names the same resource (a fixed port on one loopback address);
# SERIAL cases run while no other test runs.
function(voduzo_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES VODUZO_TEST_EXECUTABLE TRUE)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  if(T_ENV)
    # The test's environment: ctest's ENVIRONMENT property loses all but the first entry of a list
    # on its way through test discovery, so the cases run under env(1) instead.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${T_ENV}")
  endif()
  set(_voduzo_properties TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    # Cases that drive a real desktop: ctest runs them while no other test runs.
    list(APPEND _voduzo_properties RUN_SERIAL TRUE)
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND _voduzo_properties RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_LABELS)
    list(APPEND _voduzo_properties LABELS "${T_LABELS}")
    if("concurrency" IN_LIST T_LABELS)
      add_dependencies(voduzo_concurrency_tests ${name})
    endif()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${_voduzo_properties})
endfunction()

# voduzo_add_units(): adds every sub-folder of the calling folder that has a CMakeLists.txt, in name
# order, so a component's units add themselves without editing the component's own list.
function(voduzo_add_units)
  # CONFIGURE_DEPENDS: a unit added later (a new folder with its list) reconfigures the next build.
  file(GLOB _voduzo_lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(_voduzo_units)
  foreach(_voduzo_list ${_voduzo_lists})
    get_filename_component(_voduzo_unit ${_voduzo_list} DIRECTORY)
    list(APPEND _voduzo_units ${_voduzo_unit})
  endforeach()
  list(SORT _voduzo_units)
  foreach(_voduzo_unit ${_voduzo_units})
    add_subdirectory(${_voduzo_unit})
  endforeach()
endfunction()

# The build stamp: the configure time as a FILETIME (100 ns units since 1601-01-01 UTC), one value for
# every program of the build.
string(TIMESTAMP _voduzo_unix_now "%s" UTC)
math(EXPR VODUZO_BUILD_STAMP "(${_voduzo_unix_now} + 11644473600) * 10000000")

# voduzo_build_stamp(<target>): generates build_stamp.h (kBuildStamp, kBuildDate, kBuildTime) for a
# program that reports its version. The target includes it by its source folder's path, for example
# "agent/service/build_stamp.h" for a target defined in agent/service.
function(voduzo_build_stamp target)
  file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_stamp)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/build_stamp.h.in ${_include}/${_folder}/build_stamp.h @ONLY)
  target_include_directories(${target} PRIVATE ${_include})
endfunction()

# voduzo_test_helper(<target>...): marks programs that only tests start (children that play a part in
# a test), so the command-line check leaves them out as it leaves out the test executables.
function(voduzo_test_helper)
  set_target_properties(${ARGN} PROPERTIES VODUZO_TEST_EXECUTABLE TRUE)
endfunction()

# voduzo_write_program_list(<file>): writes "<file name> <path>" for every executable the build puts into
# bin/ except the test executables and test helpers, one a line, so the command-line check finds a new
# program without anyone adding it. Called once, after every component has added itself.
function(voduzo_write_program_list file)
  set(_lines "")
  set(_folders ${PROJECT_SOURCE_DIR})
  while(_folders)
    list(POP_FRONT _folders _folder)
    get_property(_subfolders DIRECTORY ${_folder} PROPERTY SUBDIRECTORIES)
    list(APPEND _folders ${_subfolders})
    get_property(_targets DIRECTORY ${_folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target ${_targets})
      get_target_property(_type ${_target} TYPE)
      get_target_property(_test ${_target} VODUZO_TEST_EXECUTABLE)
      if(_type STREQUAL "EXECUTABLE" AND NOT _test)
        string(APPEND _lines "$<TARGET_FILE_NAME:${_target}> $<TARGET_FILE:${_target}>\n")
      endif()
    endforeach()
  endwhile()
  file(GENERATE OUTPUT ${file} CONTENT "${_lines}")
endfunction()
