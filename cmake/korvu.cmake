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

# korvu_library(NAME SOURCES... LIBS ... [NODELETE]): a run-time library of bin/, loaded by path
# and bound by entry names. Only its exported entries leave it: hidden visibility for its own code
# and for the static libraries linked into it. NODELETE keeps it mapped after its owner frees it.
function(korvu_library name)
  cmake_parse_arguments(L "NODELETE" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${L_SOURCES} ${L_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${L_LIBS})
  set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  if(L_NODELETE)
    target_link_options(${name} PRIVATE -Wl,-z,nodelete)
  endif()
  korvu_stamp(${name})
endfunction()

# korvu_test(NAME SOURCES... LIBS ... RUNTIME_LIBS ... LABELS ... [TIMEOUT SECONDS]): a GoogleTest
# program registered with CTest. RUNTIME_LIBS: the run-time libraries of bin/ the test loads (built
# before it runs). TIMEOUT (300 s by default) must cover the sum of the test's own bounded waits.
# COST (KORVU_TEST_COST of the folder when not given): the CTest cost a parallel run orders by
# until it has measured times of its own (a fresh build has none): the long tests start first.
function(korvu_test name)
  cmake_parse_arguments(T "" "TIMEOUT;COST" "SOURCES;LIBS;LABELS;RUNTIME_LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_COST AND DEFINED KORVU_TEST_COST)
    set(T_COST ${KORVU_TEST_COST})
  endif()
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kvtestkit GTest::gtest GTest::gtest_main GTest::gmock)
  if(T_RUNTIME_LIBS)
    add_dependencies(${name} ${T_RUNTIME_LIBS})
  endif()
  target_compile_definitions(${name} PRIVATE KORVU_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests KORVU_TEST TRUE)
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "KORVU_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_COST)
    list(APPEND props COST ${T_COST})
  endif()
  # Listing a large sanitized program's tests can take seconds on a busy machine.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()

# korvu_bench(NAME SOURCES... LIBS ... RUNTIME_LIBS ... [SMOKE ARGS...] [CHECK FIELD...]
#             [SMOKE_TIMEOUT SECONDS]): a benchmark program run by scripts/bench NAME.
# Every build that has the benchmarks also runs each one as the CTest test Bench.NAME at the small
# size SMOKE gives (a few seconds), through cmake/bench_smoke.sh: the program must end with 0 and
# its last line must be its result line ("NAME key=value ..." or "NAME_mode key=value ..."), holding
# each CHECK field: "lost=0" (equal), "connections>=40" or "p99_ms<=500" (compared as numbers).
# SMOKE_TIMEOUT (300 s by default) bounds the whole run.
function(korvu_bench name)
  cmake_parse_arguments(B "" "SMOKE_TIMEOUT" "SOURCES;LIBS;RUNTIME_LIBS;SMOKE;CHECK" ${ARGN})
  if(NOT B_SMOKE_TIMEOUT)
    set(B_SMOKE_TIMEOUT 300)
  endif()
  add_executable(${name} ${B_SOURCES} ${B_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} kvtestkit)
  if(B_RUNTIME_LIBS)
    add_dependencies(${name} ${B_RUNTIME_LIBS})
  endif()
  target_compile_definitions(${name} PRIVATE KORVU_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  korvu_stamp(${name})
  string(REPLACE ";" " " checks "${B_CHECK}")
  add_test(NAME Bench.${name}
           COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/bench_smoke.sh ${name} "${checks}" $<TARGET_FILE:${name}> ${B_SMOKE})
  set_tests_properties(Bench.${name} PROPERTIES TIMEOUT ${B_SMOKE_TIMEOUT} LABELS bench
                                                ENVIRONMENT "KORVU_BUILD_DIR=${CMAKE_BINARY_DIR}")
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

# Everything the install tree's bin/ holds for scripts/stack: the programs that start the whole
# system and the run-time libraries they load. Tests and benchmarks that run the stack depend on it.
set(KORVU_STACK_TARGETS korvuhost kvgatehost kvdrivehost kvlinkhost kvwebsvchost kvwarden kvpic kvremotehub
                        kvcore kvgate kvdrive kvlink kvwebsvc kvpump kvweb kvtrap kvrun kvpack)
# The client program and the run-time libraries it loads at start and at sign-in (it stops on a
# message about a missing one).
set(KORVU_CLIENT_RUNTIME korvu kvvoice kvlane kvweb kvremote kvview)
# What an installation's bin/ holds: the system, the client and the installer kvsetup. The target
# korvu_install_set (top CMakeLists.txt) builds exactly these; scripts/run builds it, and none of
# the tests, benchmarks or drawing tools.
set(KORVU_INSTALL_TARGETS ${KORVU_STACK_TARGETS} ${KORVU_CLIENT_RUNTIME} kvsetup)

# korvu_fuzz(NAME SOURCES... LIBS ... [CORPUS DIR] [LABELS ...] [RUNTIME_LIBS ...] [TIMEOUT SECONDS]): a fuzz
# target, a source that defines LLVMFuzzerTestOneInput (and, when it needs them, LLVMFuzzerInitialize
# and kv_fuzz_release, which ends what the target made). Its corpus is CORPUS (by default
# fuzz_corpus/NAME beside the calling CMakeLists.txt).
#  - Every build gets the CTest program fuzz_NAME, which replays the corpus under the build's
#    sanitizers: each file, every prefix of it and a fixed number of seeded mutations of it
#    (tests/fuzz/fuzz_replay.cpp), so that a fixed finding stays fixed.
#  - A build configured with KORVU_FUZZ=ON (clang; scripts/fuzz) also gets the libFuzzer program
#    fuzz/NAME_fuzzer, and the line "NAME CORPUS LABELS" in fuzz/targets.txt.
function(korvu_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;TIMEOUT" "SOURCES;LIBS;LABELS;RUNTIME_LIBS" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${name})
  endif()
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 300)
  endif()
  set(sources ${F_SOURCES} ${F_UNPARSED_ARGUMENTS})
  # The replay is compiled once (kvfuzzreplay); the target's name and corpus stand in a small
  # source of its own.
  if(NOT TARGET kvfuzzreplay)
    add_library(kvfuzzreplay OBJECT ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_replay.cpp)
    target_link_libraries(kvfuzzreplay PRIVATE kvplatform GTest::gtest)
  endif()
  set(names ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${name}_names.c)
  file(CONFIGURE OUTPUT ${names} CONTENT "const char kv_fuzz_name[] = \"${name}\";
const char kv_fuzz_corpus[] = \"${F_CORPUS}\";
")
  korvu_test(fuzz_${name} SOURCES ${sources} ${names} $<TARGET_OBJECTS:kvfuzzreplay> LIBS ${F_LIBS}
             LABELS fuzz ${F_LABELS} RUNTIME_LIBS ${F_RUNTIME_LIBS} TIMEOUT ${F_TIMEOUT})
  if(KORVU_FUZZ)
    add_executable(${name}_fuzzer ${sources})
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_fuzzer PRIVATE ${F_LIBS} kvtestkit)
    set_target_properties(${name}_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    if(F_RUNTIME_LIBS)
      add_dependencies(${name}_fuzzer ${F_RUNTIME_LIBS})
    endif()
    string(REPLACE ";" "," labels "${F_LABELS}")
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${name} ${F_CORPUS} ${labels}\n")
  endif()
endfunction()

# korvu_precompile(DIR...): precompiled headers, each parsed once per build and shared by every
# target below the folders DIR that it fits (built by a target of its own with the same flags):
#  - kvpch_widgets (cmake/pch/qt_widgets.h): the static and object libraries whose links reach
#    Qt6::Widgets;
#  - kvpch_widgets_test (qt_widgets_test.h, with the test framework): such test programs;
#  - kvpch_qt_gui_test (qt_gui_test.h): the test programs that reach Qt6::Gui but not its widgets;
#  - kvpch_qt_core_test (test.h, the standard library and the test framework): those that reach
#    Qt6::Core only;
#  - kvpch_test (test.h again, built without Qt's flags): every other test program.
# Programs other than tests that reach Qt6::Widgets (the client, the shots) take kvpch_widgets.
# The servers' own sources gain little from one: their time goes into code generation.
# KORVU_PCH=OFF builds without them.
option(KORVU_PCH "Precompiled headers for the client's widgets layer" ON)

# Whether the target's links (followed through the targets it links) reach the library `lib`.
function(_korvu_links target lib out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(aliased)
      set(t ${aliased})
    endif()
    if(t STREQUAL lib)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(type ${t} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND links ${iface})
    endif()
    foreach(l ${links})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(l STREQUAL lib)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
      if(NOT l MATCHES "^\\$<" AND TARGET ${l})
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(_korvu_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _korvu_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(korvu_precompile)
  if(NOT KORVU_PCH OR KORVU_FUZZ)
    return()
  endif()
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
  set(pch_lib $<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/qt_widgets.h>)
  set(pch_ui_test $<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/qt_widgets_test.h>)
  add_library(kvpch_widgets STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/pch_lib.cpp)
  target_link_libraries(kvpch_widgets PRIVATE Qt6::Core Qt6::Gui Qt6::Widgets)
  target_precompile_headers(kvpch_widgets PRIVATE ${pch_lib})
  add_executable(kvpch_widgets_test ${CMAKE_SOURCE_DIR}/cmake/pch/pch_main.cpp)
  target_link_libraries(kvpch_widgets_test PRIVATE Qt6::Core Qt6::Gui Qt6::Widgets GTest::gtest GTest::gmock)
  target_compile_definitions(kvpch_widgets_test PRIVATE KORVU_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_precompile_headers(kvpch_widgets_test PRIVATE ${pch_ui_test})
  set_target_properties(kvpch_widgets_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  add_executable(kvpch_qt_gui_test ${CMAKE_SOURCE_DIR}/cmake/pch/pch_main.cpp)
  target_link_libraries(kvpch_qt_gui_test PRIVATE Qt6::Core Qt6::Gui GTest::gtest GTest::gmock)
  target_compile_definitions(kvpch_qt_gui_test PRIVATE KORVU_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_precompile_headers(kvpch_qt_gui_test PRIVATE
                            $<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/qt_gui_test.h>)
  set_target_properties(kvpch_qt_gui_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  # The same header for the test programs that reach only Qt's Core library: it brings its
  # position-independent code flags, and a precompiled header serves only code built alike.
  add_executable(kvpch_qt_core_test ${CMAKE_SOURCE_DIR}/cmake/pch/pch_main.cpp)
  target_link_libraries(kvpch_qt_core_test PRIVATE Qt6::Core GTest::gtest GTest::gmock)
  target_compile_definitions(kvpch_qt_core_test PRIVATE KORVU_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_precompile_headers(kvpch_qt_core_test PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/test.h>)
  set_target_properties(kvpch_qt_core_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  add_executable(kvpch_test ${CMAKE_SOURCE_DIR}/cmake/pch/pch_main.cpp)
  target_link_libraries(kvpch_test PRIVATE GTest::gtest GTest::gmock)
  target_compile_definitions(kvpch_test PRIVATE KORVU_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_precompile_headers(kvpch_test PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/test.h>)
  set_target_properties(kvpch_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  foreach(dir ${ARGN})
    _korvu_targets_below(${CMAKE_SOURCE_DIR}/${dir} targets)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR t MATCHES "^kvpch_")
        continue()
      endif()
      get_target_property(is_test ${t} KORVU_TEST)
      _korvu_links(${t} Qt6::Widgets widgets)
      if(is_test)
        _korvu_links(${t} Qt6::Gui gui)
        _korvu_links(${t} Qt6::Core core)
      endif()
      if(widgets AND is_test)
        set(donor kvpch_widgets_test)
      elseif(widgets)
        set(donor kvpch_widgets)
      elseif(is_test AND gui)
        set(donor kvpch_qt_gui_test)
      elseif(is_test AND core)
        set(donor kvpch_qt_core_test)
      elseif(is_test)
        set(donor kvpch_test)
      else()
        continue()
      endif()
      # The precompiled headers are C++ only: a C source of the target (a generated name table)
      # is compiled without.
      get_target_property(sources ${t} SOURCES)
      get_target_property(src_dir ${t} SOURCE_DIR)
      foreach(src ${sources})
        if(src MATCHES "\\.c$")
          get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${src_dir})
          set_source_files_properties(${abs} TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
      endforeach()
      target_precompile_headers(${t} REUSE_FROM ${donor})
      if(is_test)
        target_link_libraries(${t} PRIVATE GTest::gmock)
      endif()
    endforeach()
  endforeach()
endfunction()

# korvu_unity(DIR...): with KORVU_UNITY on, the libraries and programs below the folders DIR that
# compile three or more C++ sources compile them a batch at a time (CMake's unity build): a
# batch parses its headers, loads its precompiled header and generates the inline functions it
# shares once instead of once a file. scripts/build turns it on for the sanitizer build, whose
# processor time is most of a fresh clone's CI; the other builds compile each file alone, which
# also shows that every file includes what it uses. A file that cannot share a batch (its
# file-local names clash with another's) is marked SKIP_UNITY_BUILD_INCLUSION where it is listed.
option(KORVU_UNITY "Compile multi-source targets a batch of files at a time" OFF)

include(${CMAKE_CURRENT_LIST_DIR}/unity_alone.cmake)

function(korvu_unity)
  if(NOT KORVU_UNITY)
    return()
  endif()
  foreach(dir ${ARGN})
    _korvu_targets_below(${CMAKE_SOURCE_DIR}/${dir} targets)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(sources ${t} SOURCES)
      set(n 0)
      foreach(src ${sources})
        if(src MATCHES "\\.cpp$")
          math(EXPR n "${n} + 1")
        endif()
      endforeach()
      if(n LESS 3)
        continue()
      endif()
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      get_target_property(src_dir ${t} SOURCE_DIR)
      foreach(src ${sources})
        get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${src_dir})
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
        # A C source (a generated version stamp or name table) stays alone: a batch of C sources
        # would be a new source that the C++ precompiled headers do not cover.
        if(rel IN_LIST KORVU_UNITY_ALONE OR src MATCHES "\\.c$")
          set_source_files_properties(${abs} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
