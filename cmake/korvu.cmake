# Helpers shared by every target of the build.

# One version for the whole build, stamped into every binary so that it can be
# read back from the file (see platform/version.h).
configure_file(${CMAKE_SOURCE_DIR}/cmake/version_stamp.c.in
               ${CMAKE_BINARY_DIR}/generated/version_stamp.c @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/korvu_version.h.in
               ${CMAKE_BINARY_DIR}/generated/korvu_version.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated ${CMAKE_SOURCE_DIR})

function(korvu_stamp target)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated/version_stamp.c)
endfunction()

# korvu_test(NAME SOURCES... LIBS ... LABELS ... [TIMEOUT SECONDS]): a GoogleTest program
# registered with CTest. TIMEOUT (300 s by default) must cover the sum of the test's own bounded waits.
function(korvu_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "KORVU_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# korvu_bench(NAME SOURCES... LIBS ...): a benchmark program run by scripts/bench NAME.
function(korvu_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES} ${B_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  korvu_stamp(${name})
endfunction()

# korvu_shots(SOURCES... LIBS ...): shot sources of a client module (see client/platform/shots.h).
# They are compiled into the kvshots program and the shots test of client/app, which the top
# folder list adds after every other client module.
function(korvu_shots)
  cmake_parse_arguments(S "" "" "SOURCES;LIBS" ${ARGN})
  foreach(src ${S_SOURCES} ${S_UNPARSED_ARGUMENTS})
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY KORVU_SHOT_SOURCES ${abs})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KORVU_SHOT_LIBS ${S_LIBS})
endfunction()
