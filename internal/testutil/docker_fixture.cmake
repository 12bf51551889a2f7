# The tests' Docker Engine: the library that tests needing it link (zarnu_test ... DOCKER), the
# fixture program that starts and stops the pool, the tests that do so around a test run, and
# the fixture's own tests.
set(docker_fixture_definitions
  "ZARNU_SOURCE_DIR=\"${PROJECT_SOURCE_DIR}\""
  "ZARNU_PEERS_DIR=\"${PROJECT_BINARY_DIR}/peers\""
  "ZARNU_DOCKER_FIXTURE_PROGRAM=\"$<TARGET_FILE:zarnu_docker_engines>\"")

add_library(zarnu_docker_fixture STATIC docker_fixture.cpp docker_images.cpp engine_proxy.cpp)
target_include_directories(zarnu_docker_fixture PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(zarnu_docker_fixture PRIVATE ${docker_fixture_definitions})
target_link_libraries(zarnu_docker_fixture PUBLIC zarnu_base zarnu_testutil PRIVATE zarnu_warnings)

add_executable(zarnu_docker_engines docker_fixture_main.cpp docker_engine.cpp docker_pool.cpp)
target_compile_definitions(zarnu_docker_engines PRIVATE ${docker_fixture_definitions})
target_link_libraries(zarnu_docker_engines PRIVATE zarnu_base zarnu_testutil zarnu_docker_fixture zarnu_warnings)

add_test(NAME zarnu.DockerEngine.Start
         COMMAND zarnu_docker_engines start ${ZARNU_DOCKER_STATE} --watch-parent)
# Outside CI a machine without the engine skips the setup (and the tests then skip themselves).
set_tests_properties(zarnu.DockerEngine.Start PROPERTIES
  FIXTURES_SETUP zarnu_docker SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS docker)
add_test(NAME zarnu.DockerEngine.Stop COMMAND zarnu_docker_engines stop ${ZARNU_DOCKER_STATE})
set_tests_properties(zarnu.DockerEngine.Stop PROPERTIES
  FIXTURES_CLEANUP zarnu_docker TIMEOUT 120 LABELS docker)

zarnu_test(docker_fixture SOURCES docker_fixture_test.cpp DEPS registry_fixture DOCKER)
target_compile_definitions(zarnu_docker_fixture_test PRIVATE
  "ZARNU_DOCKER_FIXTURE_PROGRAM=\"$<TARGET_FILE:zarnu_docker_engines>\"")
