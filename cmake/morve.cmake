include(${CMAKE_CURRENT_LIST_DIR}/fonts/test_fonts.cmake)

# The order a run without timings of an earlier run (a fresh clone's CI)
# starts its tests in, highest COST first: the package tests (10000,
# morve_tests_install_product FIRST), the end-to-end runs, the programs
# whose tests boot guests, then the rest. Started last, the long ones would
# end the run alone, one after the other.
set(MORVE_COST_END_TO_END 5000)
set(MORVE_COST_GUEST 1000)

# morve_test_limit(<seconds> <variable>): the test properties that tell a
# test its own TIMEOUT (MORVE_TEST_LIMIT_SECONDS, platform/testing/
# test_limit.h), so that its waits end before ctest ends it. Give them with
# the same TIMEOUT to every gtest_discover_tests.
function(morve_test_limit seconds variable)
  set(${variable} ENVIRONMENT_MODIFICATION "MORVE_TEST_LIMIT_SECONDS=set:${seconds}" PARENT_SCOPE)
endfunction()

# morve_test(NAME SOURCES... LIBS lib... [TIMEOUT seconds] [COST n])
# builds one GoogleTest program and registers every test in it with CTest;
# TIMEOUT (300 s unless given) is for programs whose tests boot guests.
# COST (MORVE_COST_GUEST for guest-booting programs) starts its tests
# before those without one on a run that has no timings of an earlier run
# yet (a fresh clone's CI), so that the long ones do not end the run alone.
function(morve_test name)
  if(NOT MORVE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A test that draws text, and every program it starts, uses the build's
  # own fonts (cmake/fonts/test_fonts.cmake): the test program points
  # FONTCONFIG_FILE at this file itself (platform/testing/test_fonts.h).
  target_compile_definitions(${name} PRIVATE MORVE_TEST_FONTCONFIG_FILE="${MORVE_TEST_FONTCONFIG_FILE}")
  set(environment "")
  if(MORVE_SANITIZE)
    # The leak checker skips what the system libraries keep for the life of
    # the process (the programs a test starts inherit this).
    set(environment ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/sanitizers/lsan.supp")
  endif()
  set(cost "")
  if(ARG_COST)
    set(cost COST ${ARG_COST})
  endif()
  morve_test_limit(${ARG_TIMEOUT} limit)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${limit} ${cost} ${environment})
endfunction()

# morve_suites_properties(<test program> <suites regex> <kind> <properties>):
# the tests of these suites get <properties> (set_tests_properties text),
# through a file ctest reads after the discovered tests' own file, which sets
# <program>_TESTS.
function(morve_suites_properties program suites kind properties)
  string(MAKE_C_IDENTIFIER "${suites}" name)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${program}_${kind}_${name}.cmake")
  file(WRITE "${script}"
    "foreach(test IN LISTS ${program}_TESTS)\n"
    "  if(test MATCHES \"^(${suites})\\\\.\")\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES ${properties})\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# morve_tests_install_product(<test program> <suites regex> [SLOTS n]
# [FIRST]): the tests of these suites each lay the whole product out below a
# temporary root, over a GiB under the sanitizers. Each holds n (1 unless
# given) of the "product_installs" slots of cmake/ctest-resources.json, so
# that a run with that file (scripts/test) never fills the disk with dozens
# at once. FIRST starts them before the others (long tests that would
# otherwise end a run alone, one after the other).
function(morve_tests_install_product program suites)
  cmake_parse_arguments(ARG "FIRST" "SLOTS" "" ${ARGN})
  if(NOT TARGET ${program})
    return()
  endif()
  if(NOT ARG_SLOTS)
    set(ARG_SLOTS 1)
  endif()
  set(cost "")
  if(ARG_FIRST)
    set(cost " COST 10000")
  endif()
  morve_suites_properties(${program} "${suites}" installs "RESOURCE_GROUPS \"product_installs:${ARG_SLOTS}\"${cost}")
endfunction()

# morve_tests_label(<test program> <suites regex> <label>): the tests of
# these suites get a label of their own, so that a run can take or leave
# them with -L/-LE.
function(morve_tests_label program suites label)
  if(NOT TARGET ${program})
    return()
  endif()
  morve_suites_properties(${program} "${suites}" label "LABELS ${label}")
endfunction()

# morve_tests_limit(<test program> <suites regex> <seconds>): the tests of
# these suites get a TIMEOUT of their own (and are told it, as morve_test
# tells its tests), for a suite that boots a guest in a program whose other
# tests need far less.
function(morve_tests_limit program suites seconds)
  if(NOT TARGET ${program})
    return()
  endif()
  morve_test_limit(${seconds} limit)
  list(GET limit 1 modification)
  morve_suites_properties(${program} "${suites}" limit "TIMEOUT ${seconds} ENVIRONMENT_MODIFICATION \"${modification}\"")
endfunction()

# The layers: cmake/layers/layers.txt names, for every folder, the folders it
# may use. A core layer's library links the libraries of exactly those.
set(MORVE_LAYER_TABLE ${PROJECT_SOURCE_DIR}/cmake/layers/layers.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MORVE_LAYER_TABLE})

# morve_layer_uses(<folder> <variable>): the folders the table lets <folder> use.
function(morve_layer_uses folder variable)
  file(STRINGS ${MORVE_LAYER_TABLE} lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(REGEX MATCH "^[ \t]*([^ \t:]+)[ \t]*:(.*)$" matched "${line}")
    if(matched AND CMAKE_MATCH_1 STREQUAL folder)
      string(REGEX MATCHALL "[^ \t]+" uses "${CMAKE_MATCH_2}")
      set(${variable} ${uses} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${folder} is not listed in ${MORVE_LAYER_TABLE}")
endfunction()

# morve_layer_library_name(<folder> <variable>): platform -> morve_platform,
# core/<name> -> morve_<name>, core/native/testing -> morve_native_testing.
function(morve_layer_library_name folder variable)
  if(folder STREQUAL "platform")
    set(name morve_platform)
  elseif(folder STREQUAL "platform/testing")
    set(name morve_platform_testing)
  elseif(folder STREQUAL "core/native/testing")
    set(name morve_native_testing)
  elseif(folder MATCHES "^core/([^/]+)$")
    set(name morve_${CMAKE_MATCH_1})
  else()
    string(REGEX REPLACE "[^A-Za-z0-9]" "_" name "morve_${folder}")
  endif()
  set(${variable} ${name} PARENT_SCOPE)
endfunction()

# morve_layer(<folder> [LIBS <third-party library>...]) makes the library of
# one layer folder from the .cpp files directly in it (an interface library
# while it has none), linked to the libraries of the layers it may use.
function(morve_layer folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  morve_layer_library_name(${folder} name)
  morve_layer_uses(${folder} uses)
  set(libraries)
  foreach(use IN LISTS uses)
    morve_layer_library_name(${use} library)
    list(APPEND libraries ${library})
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${libraries} ${ARG_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${libraries} ${ARG_LIBS})
  endif()
endfunction()
