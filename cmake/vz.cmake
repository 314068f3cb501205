# Helpers shared by every directory's CMakeLists.txt.
#
#   vz_library(SOURCES a.cpp b.cpp DEPS other_target ...)
#     A static library named after the directory path ("nexmesh2/pkgs/xmap"
#     gives "nexmesh2_pkgs_xmap"). Headers are included from the repository
#     root: #include "nexmesh2/pkgs/xmap/map.h".
#
#   vz_test(NAME name SOURCES x_test.cpp DEPS target ... [LABELS unit]
#           [FIXTURES name ...])
#     A GoogleTest program; each TEST becomes one CTest test carrying the
#     labels (default "unit") and requiring the CTest fixtures named (the js
#     interop node's install is "jsnode"). Skipped when VZ_BUILD_TESTS is off.
#
#   The target unit_tests builds every program CTest runs as a unit test
#   (label "unit") and what those programs start themselves (their
#   add_dependencies), and nothing else: the sanitizer trees need no more.
#
#   vz_bench(NAME name SOURCES x_bench.cpp DEPS target ...)
#     A Google Benchmark program. Skipped when VZ_BUILD_BENCH is off.

function(vz_target_name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(vz_library)
  cmake_parse_arguments(A "HEADER_ONLY" "NAME" "SOURCES;DEPS" ${ARGN})
  if(A_NAME)
    set(name ${A_NAME})
  else()
    vz_target_name(name)
  endif()
  if(A_HEADER_ONLY OR NOT A_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  else()
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# Adds a program to the unit_tests target (made on first use).
function(vz_unit_test_program target)
  if(NOT TARGET unit_tests)
    add_custom_target(unit_tests)
  endif()
  add_dependencies(unit_tests ${target})
endfunction()

function(vz_test)
  if(NOT VZ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${A_NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} FIXTURES_REQUIRED "${A_FIXTURES}")
  if("unit" IN_LIST A_LABELS)
    vz_unit_test_program(${A_NAME})
  endif()
endfunction()

function(vz_bench)
  if(NOT VZ_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

#   vz_auto_library(DEPS target ... [TEST_DEPS target ...] [TEST_LABELS unit])
#     The usual case: the directory's library is every *.cpp in it except
#     *_test.cpp, *_fuzz.cpp and *_bench.cpp, and its test program
#     <target>_test is every *_test.cpp. New files are picked up without
#     editing the CMakeLists.txt (re-run cmake, or let CONFIGURE_DEPENDS do it).
function(vz_auto_library)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  vz_target_name(name)
  file(GLOB all_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_srcs)
  set(test_srcs)
  foreach(f IN LISTS all_cpp)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_srcs ${f})
    elseif(f MATCHES "_(fuzz|bench)\\.cpp$")
    else()
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()
  vz_library(NAME ${name} SOURCES ${lib_srcs} DEPS ${A_DEPS})
  if(test_srcs)
    vz_test(NAME ${name}_test SOURCES ${test_srcs} DEPS ${name} ${A_TEST_DEPS} LABELS ${A_TEST_LABELS})
  endif()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
