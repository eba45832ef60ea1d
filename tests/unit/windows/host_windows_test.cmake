# Host facts, single instance and termination sources on Windows.
add_executable(host_windows_helper ${CMAKE_CURRENT_LIST_DIR}/host_windows_helper.cpp)
target_link_libraries(host_windows_helper PRIVATE tavrin_host_instance tavrin_host_terminate)

tavrin_unit_test(host_windows_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_windows_test.cpp
  LIBS tavrin_host_sysinfo tavrin_host_instance tavrin_host_terminate)
add_dependencies(host_windows_test host_windows_helper)
target_compile_definitions(host_windows_test PRIVATE
  HOST_WINDOWS_HELPER="$<TARGET_FILE:host_windows_helper>")

# Real console and session events from outside the process: kill -INT on the
# Wine process arrives as CTRL_C_EVENT; wineboot --end-session sends the
# end-of-session messages to every window of the prefix (so this test runs
# alone).
add_test(NAME host_windows_signals
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/host_windows_signals_test.sh
          ${PROJECT_SOURCE_DIR}/scripts/wine-run ${TAVRIN_WINE_PREFIX}
          $<TARGET_FILE:host_windows_helper>)
set_tests_properties(host_windows_signals PROPERTIES
  FIXTURES_REQUIRED wine RUN_SERIAL TRUE LABELS windows)
