# Shared build rules: warnings, one static library per package, tests beside their sources.
include(GoogleTest)

add_library(zarnu_warnings INTERFACE)
target_compile_options(zarnu_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
# g++ 12 at -O3 reports overlapping copies, and copies out of bounds or past the largest object,
# inside its own std::string concatenation and insertion ("text" + std::string) that cannot
# happen; the checks are sound again from g++ 13.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(zarnu_warnings
    INTERFACE -Wno-restrict -Wno-stringop-overflow -Wno-array-bounds)
endif()
if(ZARNU_WERROR)
  target_compile_options(zarnu_warnings INTERFACE -Werror)
endif()
# g++ warns of a class that holds a type of an anonymous namespace when the class is defined in a
# header, and a batch of a unity build includes its sources as headers. (clang has no such
# warning, and warns of the option.)
if(ZARNU_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(zarnu_warnings INTERFACE -Wno-subobject-linkage)
endif()
# A precompiled header that g++ cannot use is parsed again instead: said, so that a change of the
# compile options that leaves it unused fails the CI build rather than slowing every build down.
target_compile_options(zarnu_warnings INTERFACE -Winvalid-pch)

# The state file in which the test Docker Engine's fixture tells the tests where the engine is.
set(ZARNU_DOCKER_STATE "${PROJECT_BINARY_DIR}/docker-engine.env")

# zarnu_package(NAME SOURCES a.cpp b.cpp DEPS other LIBS re2 TESTS a_test.cpp
#               TEST_DEPS http_fixture [DOCKER])
# Builds zarnu_<NAME> from the sources of internal/<NAME>, linked only to the packages it names,
# and one test program zarnu_<NAME>_test from its tests, linked also to the test kit's libraries
# that TEST_DEPS names (zarnu_<name>). DOCKER: the tests need the test Docker Engine (see
# internal/testutil/docker_fixture.h).
function(zarnu_package name)
  cmake_parse_arguments(P "DOCKER" "" "SOURCES;DEPS;LIBS;TESTS;TEST_DEPS;TEST_LIBS;TEST_LABELS" ${ARGN})
  set(target zarnu_${name})
  add_library(${target} STATIC ${P_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE zarnu_warnings)
  target_link_libraries(${target} PUBLIC zarnu_fmt)
  foreach(dep IN LISTS P_DEPS)
    target_link_libraries(${target} PUBLIC zarnu_${dep})
  endforeach()
  if(P_LIBS)
    target_link_libraries(${target} PUBLIC ${P_LIBS})
  endif()
  if(ZARNU_TESTS AND P_TESTS)
    set(docker "")
    if(P_DOCKER)
      set(docker DOCKER)
    endif()
    zarnu_test(${name} SOURCES ${P_TESTS} DEPS ${name} ${P_TEST_DEPS} LIBS ${P_TEST_LIBS}
               LABELS ${P_TEST_LABELS} ${docker})
    set_property(TARGET ${target}_test PROPERTY ZARNU_DEPS_LIST TEST_DEPS)
  endif()
  set_property(TARGET ${target} PROPERTY ZARNU_DEPS_LIST DEPS)
endfunction()

# zarnu_test(NAME SOURCES ... DEPS ... LIBS ... LABELS ... [DOCKER])
# Builds the test program zarnu_<NAME>_test, linked to the core test kit (zarnu_testutil), the
# test main and zarnu_<dep> for each of DEPS, and lets CTest discover its tests.
# DOCKER: every test of the program needs the test Docker Engine: the program links its library
# (zarnu_docker_fixture), and its tests require the fixture that starts the pool
# (zarnu.DockerEngine.Start) and take one engine of it each (RESOURCE_GROUPS engines:1), so that
# no two of them share an engine at once (stack tests use fixed container and network names).
function(zarnu_test name)
  cmake_parse_arguments(T "DOCKER" "" "SOURCES;DEPS;LIBS;LABELS" ${ARGN})
  set(target zarnu_${name}_test)
  add_executable(${target} ${T_SOURCES})
  set_property(TARGET ${target} PROPERTY ZARNU_DEPS_LIST DEPS)
  target_link_libraries(${target} PRIVATE zarnu_warnings zarnu_testutil zarnu_testmain GTest::gmock)
  foreach(dep IN LISTS T_DEPS)
    target_link_libraries(${target} PRIVATE zarnu_${dep})
  endforeach()
  if(T_LIBS)
    target_link_libraries(${target} PRIVATE ${T_LIBS})
  endif()
  if(T_DOCKER)
    target_link_libraries(${target} PRIVATE zarnu_docker_fixture)
    # A test program run by hand starts a private engine with the fixture program.
    add_dependencies(${target} zarnu_docker_engines)
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60)

  set(env "ZARNU_LOOPBACK_ONLY=1" "ZARNU_BUILD_DIR=${PROJECT_BINARY_DIR}"
          "ZARNU_BINARY=$<TARGET_FILE:zarnu>")
  set(labels ${T_LABELS})
  set(extra "")
  if(T_DOCKER)
    list(APPEND env "ZARNU_DOCKER_STATE=${ZARNU_DOCKER_STATE}")
    list(APPEND labels docker)
    set(extra "FIXTURES_REQUIRED zarnu_docker RESOURCE_GROUPS engines:1")
  endif()
  if(labels)
    string(APPEND extra " LABELS [==[${labels}]==]")
  endif()
  # gtest_discover_tests flattens list-valued PROPERTIES (of an ENVIRONMENT with several
  # variables only the first would stay), so the discovered tests get their properties from a
  # script that CTest reads after the list of tests.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT
"foreach(t IN LISTS ${target}_TESTS)
  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT [==[${env}]==] ${extra})
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# zarnu_fuzz(NAME DEPS state base)
# The fuzz target fuzz/NAME.cpp (fuzz/kit.h says what one is), linked to the fuzz kit, the core
# test kit and zarnu_<dep> for each of DEPS. In a fuzz build (ZARNU_FUZZ, see scripts/fuzz.sh)
# it is the libFuzzer program zarnu_fuzz_<NAME>, one of the target zarnu_fuzzers; in the test
# build it is the test program zarnu_fuzz_<NAME>_test, which replays the inputs kept in
# fuzz/NAME/corpus and fuzz/NAME/crashes.
function(zarnu_fuzz name)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ZARNU_FUZZ)
    set(target zarnu_fuzz_${name})
    add_executable(${target} ${dir}/${name}.cpp)
    set_property(TARGET ${target} PROPERTY ZARNU_DEPS_LIST DEPS)
    target_link_libraries(${target} PRIVATE zarnu_warnings zarnu_fuzz_kit zarnu_testutil)
    foreach(dep IN LISTS F_DEPS)
      target_link_libraries(${target} PRIVATE zarnu_${dep})
    endforeach()
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET zarnu_fuzzers)
      add_custom_target(zarnu_fuzzers)
    endif()
    add_dependencies(zarnu_fuzzers ${target})
  elseif(ZARNU_TESTS)
    zarnu_test(fuzz_${name} SOURCES ${dir}/${name}.cpp ${dir}/replay_test.cpp
               DEPS fuzz_kit ${F_DEPS} LABELS fuzz)
    target_compile_definitions(zarnu_fuzz_${name}_test PRIVATE ZARNU_FUZZ_DIR="${dir}/${name}"
                               ZARNU_FUZZ_NAME="${name}")
  endif()
endfunction()

# zarnu_embed(VAR FILE services.yml NAMESPACE zarnu::catalog FUNCTION ServicesYML)
# Sets VAR to a source, made at build time from FILE of the current folder, that defines
# std::string_view NAMESPACE::FUNCTION() returning the file's bytes.
function(zarnu_embed var)
  cmake_parse_arguments(E "" "FILE;NAMESPACE;FUNCTION" "" ${ARGN})
  set(input ${CMAKE_CURRENT_SOURCE_DIR}/${E_FILE})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${E_FILE}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=${E_NAMESPACE}
            -DFUNCTION=${E_FUNCTION} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${E_FILE}"
    VERBATIM)
  set(${var} ${output} PARENT_SCOPE)
endfunction()

# zarnu_tree_targets(VAR): every target defined in the tree's folders, the top folder first.
function(zarnu_tree_targets var)
  set(all "")
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${var} ${all} PARENT_SCOPE)
endfunction()

# zarnu_check_includes(), called once after every target is defined: the build of any program
# (zarnu itself, a test program, a fixture program) and the default build fail when a file
# includes a header of a target that its own target does not link directly, naming the file, the
# line and the entry that its DEPS (TEST_DEPS for a package's tests, the link list of any other
# target) lack. cmake/include_check.py does the check from a manifest of the targets written
# here; it runs again when a file it read changes.
function(zarnu_check_includes)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(manifest "top\t${PROJECT_SOURCE_DIR}\t${PROJECT_BINARY_DIR}\n")
  set(roots "")
  set(programs "")
  zarnu_tree_targets(targets)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      if(type STREQUAL "EXECUTABLE")
        list(APPEND programs ${t})
      endif()
      get_target_property(list_name ${t} ZARNU_DEPS_LIST)
      if(NOT list_name)
        set(list_name target_link_libraries)
      endif()
      get_target_property(folder ${t} SOURCE_DIR)
      string(APPEND manifest "target\t${t}\t${type}\t${folder}\t${list_name}\n")
      get_target_property(sources ${t} SOURCES)
      foreach(s IN LISTS sources)
        if(s MATCHES "\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${folder} NORMALIZE)
        string(APPEND manifest "source\t${s}\n")
      endforeach()
      get_target_property(links ${t} LINK_LIBRARIES)
      foreach(l IN LISTS links)
        if(TARGET ${l})
          string(APPEND manifest "link\t${l}\n")
        endif()
      endforeach()
      get_target_property(include_dirs ${t} INCLUDE_DIRECTORIES)
      foreach(d IN LISTS include_dirs)
        cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${d}" NORMALIZE in_source)
        cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${d}" NORMALIZE in_build)
        if(in_source OR in_build)
          list(APPEND roots ${d})
        endif()
      endforeach()
    endforeach()
  list(REMOVE_DUPLICATES roots)
  foreach(r IN LISTS roots)
    string(APPEND manifest "root\t${r}\n")
  endforeach()

  set(file ${PROJECT_BINARY_DIR}/include-check/targets.txt)
  set(stamp ${PROJECT_BINARY_DIR}/include-check/checked)
  set(depfile ${PROJECT_BINARY_DIR}/include-check/checked.d)
  # Written only when it changes, so that a new configure alone does not run the check again.
  file(CONFIGURE OUTPUT ${file} CONTENT "${manifest}" @ONLY)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/include_check.py)
  # In a unity build the check also keeps the file-local names of a target's sources apart.
  set(unity "")
  if(ZARNU_UNITY_BUILD)
    set(unity --unity)
  endif()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${script} --manifest ${file} --stamp ${stamp} --depfile ${depfile}
            ${unity}
    DEPENDS ${file} ${script}
    DEPFILE ${depfile}
    COMMENT "Checking the includes against DEPS"
    VERBATIM)
  add_custom_target(zarnu_include_check ALL DEPENDS ${stamp})
  # A program is built only once its tree passed, so that `--target zarnu` checks it too.
  foreach(p IN LISTS programs)
    add_dependencies(${p} zarnu_include_check)
  endforeach()
endfunction()

# The settings that every target of the tree gets once all are defined
# (zarnu_target_settings(), called at the end of the top CMakeLists.txt):
#
# - Precompiled headers. Most of a small file's compile time went into parsing the same standard
#   headers, fmt's declarations and, in tests, GoogleTest and GoogleMock; g++ reads them from one
#   precompiled image instead. Two images: the test kit's (the common headers, GoogleTest and
#   GoogleMock) for test code, the common one for the rest. Each is built once (zarnu_pch,
#   zarnu_test_pch) and reused by the other targets, which works because they are compiled with
#   the same options (-Winvalid-pch says when one is not). The images hold only standard and
#   outside headers, so a change to the tree's own headers never rebuilds them; the include check
#   still requires each file to include what it uses from the tree.
# - Test code (the test programs and the test kit's libraries, whatever links the test kit) is
#   compiled for the debugger, -Og without variable tracking: its code runs once per test, and
#   optimising and tracking it took half of the build's time. The code under test keeps the
#   build type's options.
# - Programs link with lld (zarnu's own options are in cmd/zarnu/CMakeLists.txt), but the licence
#   notice's probe, whose GNU ld map file the notice is read from.
set(ZARNU_PCH_HEADERS
  <algorithm> <any> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <thread> <utility> <variant> <vector> <fmt/core.h>)
set(ZARNU_TEST_CODE_OPTIONS -Og -fno-var-tracking)

function(zarnu_target_settings)
  set(empty ${PROJECT_BINARY_DIR}/pch/empty.cpp)
  file(CONFIGURE OUTPUT ${empty} CONTENT "// The source of the precompiled header images.\n")
  add_library(zarnu_pch OBJECT ${empty})
  target_link_libraries(zarnu_pch PRIVATE zarnu_warnings)
  target_precompile_headers(zarnu_pch PRIVATE ${ZARNU_PCH_HEADERS})
  if(ZARNU_TESTS)
    add_library(zarnu_test_pch OBJECT ${empty})
    target_link_libraries(zarnu_test_pch PRIVATE zarnu_warnings GTest::gtest GTest::gmock)
    target_compile_options(zarnu_test_pch PRIVATE ${ZARNU_TEST_CODE_OPTIONS})
    target_precompile_headers(zarnu_test_pch PRIVATE ${ZARNU_PCH_HEADERS} <gtest/gtest.h>
                              <gmock/gmock.h>)
  endif()
  zarnu_tree_targets(targets)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t STREQUAL "zarnu_fmt")
        continue()
      endif()
      if(type STREQUAL "EXECUTABLE" AND NOT t MATCHES "^zarnu(_notice_probe)?$")
        target_link_options(${t} PRIVATE -fuse-ld=lld)
      endif()
      get_target_property(links ${t} LINK_LIBRARIES)
      if(ZARNU_TESTS AND (t STREQUAL "zarnu_testutil" OR zarnu_testutil IN_LIST links OR
                          GTest::gtest IN_LIST links OR GTest::gmock IN_LIST links))
        target_compile_options(${t} PRIVATE ${ZARNU_TEST_CODE_OPTIONS})
        target_precompile_headers(${t} REUSE_FROM zarnu_test_pch)
      else()
        target_precompile_headers(${t} REUSE_FROM zarnu_pch)
      endif()
    endforeach()
endfunction()
