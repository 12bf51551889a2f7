# The tests' Docker Engine: the fixture program, the tests that start and stop the engine around
# a test run, and the fixture's own tests.
target_sources(zarnu_testutil PRIVATE docker_fixture.cpp)
set_property(SOURCE docker_fixture.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "ZARNU_SOURCE_DIR=\"${PROJECT_SOURCE_DIR}\""
  "ZARNU_PEERS_DIR=\"${PROJECT_BINARY_DIR}/peers\""
  "ZARNU_DOCKER_FIXTURE_PROGRAM=\"$<TARGET_FILE:zarnu_docker_fixture>\"")

add_executable(zarnu_docker_fixture docker_fixture_main.cpp)
target_link_libraries(zarnu_docker_fixture PRIVATE zarnu_testutil zarnu_warnings)

add_test(NAME zarnu.DockerEngine.Start
         COMMAND zarnu_docker_fixture start ${ZARNU_DOCKER_STATE} --watch-parent)
# Outside CI a machine without the engine skips the setup (and the tests then skip themselves).
set_tests_properties(zarnu.DockerEngine.Start PROPERTIES
  FIXTURES_SETUP zarnu_docker SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS docker)
add_test(NAME zarnu.DockerEngine.Stop COMMAND zarnu_docker_fixture stop ${ZARNU_DOCKER_STATE})
set_tests_properties(zarnu.DockerEngine.Stop PROPERTIES
  FIXTURES_CLEANUP zarnu_docker TIMEOUT 120 LABELS docker)

zarnu_test(docker_fixture SOURCES docker_fixture_test.cpp DOCKER)
target_compile_definitions(zarnu_docker_fixture_test PRIVATE
  "ZARNU_DOCKER_FIXTURE_PROGRAM=\"$<TARGET_FILE:zarnu_docker_fixture>\"")
