# The licence notice of the zarnu binary, made at build time from what its static link takes in.
#
# zarnu_license_notice(VAR TARGETS <libraries> SOURCES <main sources>) links a probe executable
# of the same sources and libraries with a stub notice and a linker map, runs cmake/notice.py on
# the map and sets VAR to the generated source that holds the notice, for the real executable.
# The probe takes in exactly what the real link takes in: the notice changes no symbol.
function(zarnu_license_notice var)
  cmake_parse_arguments(N "" "" "TARGETS;SOURCES;OPTIONS" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/zarnu_notice_probe.map)
  set(text ${CMAKE_CURRENT_BINARY_DIR}/license-notice.txt)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/license_notice.cpp)
  set(table ${PROJECT_SOURCE_DIR}/cmake/notice_licenses.txt)
  set(script ${PROJECT_SOURCE_DIR}/cmake/notice.py)

  add_executable(zarnu_notice_probe ${N_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/shared/notice_stub.cpp)
  target_link_libraries(zarnu_notice_probe PRIVATE ${N_TARGETS})
  target_link_options(zarnu_notice_probe PRIVATE ${N_OPTIONS} "LINKER:-Map=${map}")

  add_custom_command(OUTPUT ${cpp} ${text}
    COMMAND ${Python3_EXECUTABLE} ${script} --map ${map} --build-dir ${PROJECT_BINARY_DIR}
            --source-dir ${PROJECT_SOURCE_DIR} --table ${table} --text ${text} --cpp ${cpp}
    DEPENDS zarnu_notice_probe ${table} ${script}
    COMMENT "Making the licence notice of zarnu"
    VERBATIM)
  set(${var} ${cpp} PARENT_SCOPE)
endfunction()
