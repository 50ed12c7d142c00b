# morve_fuzz_target(NAME ENTRY file REPLAY file LIBS libs... CORPUS dir DEFINE macro)
#
# With MORVE_FUZZ (clang only) builds "fuzz_NAME", a libFuzzer program from
# ENTRY; run it as `fuzz_NAME CORPUS` and save each crash it finds into CORPUS.
# In every build REPLAY becomes the test "fuzz_NAME_replay", which gets the
# corpus folder as the text macro DEFINE.
function(morve_fuzz_target name)
  cmake_parse_arguments(ARG "" "ENTRY;REPLAY;CORPUS;DEFINE" "LIBS" ${ARGN})
  if(MORVE_FUZZ)
    add_executable(fuzz_${name} ${ARG_ENTRY})
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  endif()
  morve_test(fuzz_${name}_replay SOURCES ${ARG_REPLAY} LIBS ${ARG_LIBS})
  if(TARGET fuzz_${name}_replay)
    target_compile_definitions(fuzz_${name}_replay PRIVATE ${ARG_DEFINE}="${ARG_CORPUS}")
  endif()
endfunction()

# morve_fuzz_reader(NAME SUITE suite LIBS libs...)
# The fuzz target of the current folder: NAME_fuzz.cpp as its library (so
# the program and the replay share it), its seeds and crashes in corpus/,
# and the replay's test suite named SUITE.
function(morve_fuzz_reader name)
  cmake_parse_arguments(ARG "" "SUITE" "LIBS" ${ARGN})
  add_library(morve_fuzz_${name} STATIC ${name}_fuzz.cpp)
  target_link_libraries(morve_fuzz_${name} PUBLIC ${ARG_LIBS})
  morve_fuzz_target(${name}
    ENTRY ${name}_fuzz.cpp
    REPLAY ${PROJECT_SOURCE_DIR}/fuzz/corpus_replay_test.cpp
    LIBS morve_fuzz_${name}
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus
    DEFINE MORVE_FUZZ_CORPUS)
  if(TARGET fuzz_${name}_replay)
    target_compile_definitions(fuzz_${name}_replay PRIVATE MORVE_FUZZ_SUITE=${ARG_SUITE})
  endif()
endfunction()
