# tavrin.exe under Wine while its service process is killed and restarted.
# Runs alone, for the same reasons as tavrin_windows_e2e.
add_test(NAME tavrin_windows_service_restart
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/tavrin_windows_service_restart_test.sh
          ${PROJECT_SOURCE_DIR}/scripts/wine-run ${TAVRIN_WINE_PREFIX} ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(tavrin_windows_service_restart PROPERTIES
  FIXTURES_REQUIRED wine RUN_SERIAL TRUE LABELS "windows;e2e")
