# The whole client end to end (tests/e2e/test_e2e.py) and the page benchmark
# (bench/page/run.py): the real program (its test copy velmorind_mail_automated) under Xvfb,
# driven through WebKitWebDriver, against the real Dovecot and Postfix; and the window benchmark
# (bench/window/run.py), the program itself worked through XTest. All need the mail servers:
#   tests/mailserver/with-mail-servers.sh ctest --test-dir build -L e2e --output-on-failure
# Screenshots go to screenshots/ in the build directory.
# Registered at the end of the directory, so that this file may be included anywhere.
function(_velmorind_e2e_tests)
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    return()
  endif()
  if(VELMORIND_BENCH AND TARGET velmorind_mail)
    add_test(NAME bench_window
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/bench/window/run.py --binary $<TARGET_FILE:velmorind_mail>
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(bench_window PROPERTIES LABELS "bench;mailserver" TIMEOUT 1800 RUN_SERIAL TRUE)
  endif()
  if(NOT TARGET velmorind_mail_automated)
    return()
  endif()
  set(_env
    VELMORIND_BINARY=$<TARGET_FILE:velmorind_mail_automated>
    VELMORIND_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    VELMORIND_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
    DBUS_SESSION_BUS_ADDRESS=disabled:)
  add_test(NAME e2e_client
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/test_e2e.py
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  # Serial: one window, timing-free but heavy; its own fresh accounts keep it apart from the
  # other server tests.
  set_tests_properties(e2e_client PROPERTIES
    ENVIRONMENT "${_env}" LABELS "e2e;mailserver" TIMEOUT 900 RUN_SERIAL TRUE)
  if(VELMORIND_BENCH)
    add_test(NAME bench_page
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/bench/page/run.py
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(bench_page PROPERTIES
      ENVIRONMENT "${_env}" LABELS "bench;mailserver" TIMEOUT 900 RUN_SERIAL TRUE)
  endif()
endfunction()
cmake_language(DEFER CALL _velmorind_e2e_tests)
