# The CTest lock of the tests that start the fake systemd manager (see dbus_fixture.h).
#
# zarnu_test_locks(NAME LOCK...)
# Makes every test of the program zarnu_NAME_test (see zarnu_test) hold the CTest locks named.
# Programs that start the fake systemd manager hold zarnu_fake_systemd, since the fake makes the
# machine's /run/zarnu-updater.
function(zarnu_test_locks name)
  set(target zarnu_${name}_test)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_locks.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT
"foreach(t IN LISTS ${target}_TESTS)
  set_tests_properties(\"\${t}\" PROPERTIES RESOURCE_LOCK [==[${ARGN}]==])
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
