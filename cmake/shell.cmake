# The desktop program: the embedded page (as cmake/page.cmake assembles it) and icon as generated
# sources, the shell library (GTK 3 + WebKitGTK 4.1), the executable velmorind_mail, and the
# shell's own tests.

# Build-time tools, run on the build machine.
add_executable(velmorind_pack_assets tools/pack_assets.cpp)
target_link_libraries(velmorind_pack_assets PRIVATE PkgConfig::BROTLI)
find_package(ZLIB REQUIRED)
add_executable(velmorind_make_icons tools/make_icons.cpp)
target_link_libraries(velmorind_make_icons PRIVATE ZLIB::ZLIB)

# The two domains as a JSON array for the page.
set(_velmorind_domains_json "")
foreach(_domain IN LISTS VELMORIND_DOMAINS)
  if(_velmorind_domains_json)
    string(APPEND _velmorind_domains_json ",")
  endif()
  string(APPEND _velmorind_domains_json "\"${_domain}\"")
endforeach()
set(_velmorind_domains_json "[${_velmorind_domains_json}]")

set(_gen ${CMAKE_BINARY_DIR}/generated/shell)
file(MAKE_DIRECTORY ${_gen})
add_custom_command(
  OUTPUT ${_gen}/page_asset.cpp
  COMMAND velmorind_pack_assets ${VELMORIND_PAGE} ${_velmorind_domains_json}
          ${_gen}/page_asset.cpp
  DEPENDS velmorind_pack_assets ${VELMORIND_PAGE}
  COMMENT "Compressing the page with Brotli"
  VERBATIM)
add_custom_command(
  OUTPUT ${_gen}/window_icon.cpp
  COMMAND velmorind_make_icons window-icon ${_gen}/window_icon.cpp
  DEPENDS velmorind_make_icons
  COMMENT "Drawing the window icon"
  VERBATIM)

file(GLOB _velmorind_shell_sources CONFIGURE_DEPENDS src/shell/*.cpp)
list(REMOVE_ITEM _velmorind_shell_sources ${CMAKE_SOURCE_DIR}/src/shell/out_of_memory.cpp)
add_library(velmorind_shell_lib STATIC
  src/lib.cpp ${_velmorind_shell_sources} ${_gen}/page_asset.cpp ${_gen}/window_icon.cpp)
target_include_directories(velmorind_shell_lib PUBLIC src)
target_link_libraries(velmorind_shell_lib PUBLIC velmorind_mail_lib PkgConfig::WEBKIT PkgConfig::BROTLI)
# Source places in failure reports relative to the repository.
target_compile_options(velmorind_shell_lib PUBLIC -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

add_executable(velmorind_mail src/main.cpp src/shell/out_of_memory.cpp src/shell/automation/refused.cpp)
target_link_libraries(velmorind_mail PRIVATE velmorind_shell_lib)
# The same program with WebDriver automation allowed: built for the tests, never run as the
# product (scripts/run.sh builds velmorind_mail alone).
if(VELMORIND_TEST_AUTOMATION)
  add_executable(velmorind_mail_automated src/main.cpp src/shell/out_of_memory.cpp src/shell/automation/allowed.cpp)
  target_link_libraries(velmorind_mail_automated PRIVATE velmorind_shell_lib)
endif()

# Tests of the shell: the GoogleTest executables (created later by CMakeLists.txt) link the
# shell library; the Python tests drive the real binary through WebKitWebDriver under Xvfb.
function(_velmorind_shell_tests)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/shell/*_test.cpp)
  foreach(_src ${_srcs})
    get_filename_component(_n ${_src} NAME_WE)
    if(TARGET shell_${_n})
      target_link_libraries(shell_${_n} PRIVATE velmorind_shell_lib)
      target_sources(shell_${_n} PRIVATE ${CMAKE_SOURCE_DIR}/src/shell/automation/refused.cpp)
    endif()
  endforeach()
  # The program's allocation functions, for the test of memory exhaustion only.
  if(TARGET shell_out_of_memory_test)
    target_sources(shell_out_of_memory_test PRIVATE ${CMAKE_SOURCE_DIR}/src/shell/out_of_memory.cpp)
  endif()

  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND AND TARGET velmorind_mail_automated)
    set(_env
      VELMORIND_BINARY=$<TARGET_FILE:velmorind_mail_automated>
      VELMORIND_PRODUCT_BINARY=$<TARGET_FILE:velmorind_mail>
      VELMORIND_SOURCE_DIR=${CMAKE_SOURCE_DIR}
      VELMORIND_DOMAINS_JSON=${_velmorind_domains_json}
      VELMORIND_PAGE=${VELMORIND_PAGE}
      VELMORIND_SCREENSHOT_DIR=${CMAKE_BINARY_DIR})
    foreach(_suite startup window bridge safety mail_links files shutdown)
      add_test(NAME shell_webview_${_suite}
        COMMAND ${Python3_EXECUTABLE} -m unittest -v test_webview.${_suite}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/shell)
      # Every suite needs a display; some also log in to the test servers, or make a private
      # mount namespace (root) for their DNS recorder.
      set(_labels shell webview window)
      if(_suite STREQUAL "bridge" OR _suite STREQUAL "shutdown")
        list(APPEND _labels mailserver)
      elseif(_suite STREQUAL "mail_links")
        list(APPEND _labels root)
      endif()
      set_tests_properties(shell_webview_${_suite} PROPERTIES
        ENVIRONMENT "${_env}" LABELS "${_labels}" TIMEOUT 300 RUN_SERIAL TRUE)
    endforeach()
    # The committed icons are what the generator draws.
    add_test(NAME shell_icons_up_to_date
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/check_icons.py
              $<TARGET_FILE:velmorind_make_icons> ${CMAKE_SOURCE_DIR}/icons)
    set_tests_properties(shell_icons_up_to_date PROPERTIES LABELS "shell;unit")
  endif()
endfunction()
cmake_language(DEFER CALL _velmorind_shell_tests)

# The Windows resources (icon group, version, manifest) must compile and hold what they
# should; the Linux build does not link them.
find_program(VELMORIND_WINDRES x86_64-w64-mingw32-windres)
find_package(Python3 COMPONENTS Interpreter)
if(VELMORIND_WINDRES AND Python3_Interpreter_FOUND)
  add_test(NAME windows_resources_compile
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/shell/check_windows_resources.py
            ${VELMORIND_WINDRES} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/velmorind_mail.res)
  set_tests_properties(windows_resources_compile PROPERTIES LABELS "shell;unit")
endif()

# Start-up benchmark (bench/startup/run.py): the bare WebKitGTK window it measures against.
if(VELMORIND_BENCH)
  add_executable(bench_startup_bare_window bench/startup/bare_window.cpp)
  target_link_libraries(bench_startup_bare_window PRIVATE PkgConfig::WEBKIT)
endif()
