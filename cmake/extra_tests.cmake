# Tests that need the real mail servers: run them under tests/mailserver/with-mail-servers.sh,
#   tests/mailserver/with-mail-servers.sh ctest --test-dir BUILD -L mailserver
# and leave them out elsewhere with `ctest -LE mailserver`.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME mailserver_smoke
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/mailserver/smoke.py)
  set_tests_properties(mailserver_smoke PROPERTIES LABELS mailserver TIMEOUT 120)
endif()

add_executable(mailserver_mail_env_test tests/mailserver/mail_env_test.cpp)
target_link_libraries(mailserver_mail_env_test PRIVATE velmorind_test_support GTest::gtest_main)
gtest_discover_tests(mailserver_mail_env_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS mailserver)
