# Fuzz targets and their corpus replay.
#
#   vz_fuzz(NAME <name> SOURCES <x_fuzz.cpp> DEPS <targets...>)
#
# The source defines LLVMFuzzerTestOneInput. Two programs come from it:
#   - <name>: a libFuzzer binary, built only with VZ_BUILD_FUZZ=ON under clang
#     (the `fuzz` preset). Run it as `<name> tests/fuzz/corpus/<name>`; new
#     inputs it finds land in that directory and can be committed.
#   - <name>_replay: the same code linked with tests/fuzz/replay_main.cpp, built
#     with the normal compiler whenever tests are built; CTest runs it as the
#     unit test <name>_corpus over every file in tests/fuzz/corpus/<name>/, so
#     CI replays the committed corpus under gcc and the sanitizer presets.

set(VZ_FUZZ_CORPUS_ROOT ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus)

function(vz_fuzz)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(VZ_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${A_NAME} ${A_SOURCES})
    target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  endif()
  if(VZ_BUILD_TESTS)
    if(NOT TARGET vz_fuzz_replay)
      add_library(vz_fuzz_replay STATIC ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    endif()
    add_executable(${A_NAME}_replay ${A_SOURCES})
    target_link_libraries(${A_NAME}_replay PRIVATE vz_fuzz_replay ${A_DEPS})
    add_test(NAME ${A_NAME}_corpus COMMAND ${A_NAME}_replay ${VZ_FUZZ_CORPUS_ROOT}/${A_NAME})
    set_tests_properties(${A_NAME}_corpus PROPERTIES LABELS unit TIMEOUT 300)
    vz_unit_test_program(${A_NAME}_replay)
  endif()
endfunction()
