# Shared build rules: warnings, one static library per package, tests beside their sources.
include(GoogleTest)

add_library(zarnu_warnings INTERFACE)
target_compile_options(zarnu_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(ZARNU_WERROR)
  target_compile_options(zarnu_warnings INTERFACE -Werror)
endif()

# fmt ships no static archive in Debian; its headers carry the implementation.
add_library(zarnu_fmt INTERFACE)
target_compile_definitions(zarnu_fmt INTERFACE FMT_HEADER_ONLY)

# zarnu_package(NAME SOURCES a.cpp b.cpp DEPS other LIBS re2 TESTS a_test.cpp)
# Builds zarnu_<NAME> from the sources of internal/<NAME>, linked only to the packages it names,
# and one test program zarnu_<NAME>_test from its tests.
function(zarnu_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LIBS;TESTS;TEST_DEPS;TEST_LIBS;TEST_LABELS" ${ARGN})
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
    zarnu_test(${name} SOURCES ${P_TESTS} DEPS ${name} ${P_TEST_DEPS} LIBS ${P_TEST_LIBS}
               LABELS ${P_TEST_LABELS})
  endif()
endfunction()

# zarnu_test(NAME SOURCES ... DEPS ... LIBS ... LABELS ...)
function(zarnu_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LIBS;LABELS" ${ARGN})
  set(target zarnu_${name}_test)
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE zarnu_warnings zarnu_testutil zarnu_testmain GTest::gmock)
  foreach(dep IN LISTS T_DEPS)
    target_link_libraries(${target} PRIVATE zarnu_${dep})
  endforeach()
  if(T_LIBS)
    target_link_libraries(${target} PRIVATE ${T_LIBS})
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${target}_TESTS
    PROPERTIES LABELS "${T_LABELS}")
  # gtest_discover_tests splits a property value at every ";", so a list such as ENVIRONMENT
  # cannot pass through it: a file included after the discovered tests sets it instead.
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}_env.cmake
       CONTENT "if(NOT \"\${${target}_TESTS}\" STREQUAL \"\")
  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT \"ZARNU_LOOPBACK_ONLY=1;ZARNU_BUILD_DIR=${PROJECT_BINARY_DIR};ZARNU_BINARY=$<TARGET_FILE:zarnu>\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_CURRENT_BINARY_DIR}/${target}_env.cmake)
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
