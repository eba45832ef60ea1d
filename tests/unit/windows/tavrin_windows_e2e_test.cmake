# tavrin.exe end to end under Wine, against the simulated scanners behind
# their COM local server. Runs alone: it owns the single-instance mutex of
# the session, the service's registration and the simulator's control pipe.
add_test(NAME tavrin_windows_e2e
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/tavrin_windows_e2e_test.sh
          ${PROJECT_SOURCE_DIR}/scripts/wine-run ${TAVRIN_WINE_PREFIX}
          ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(tavrin_windows_e2e PROPERTIES
  FIXTURES_REQUIRED wine RUN_SERIAL TRUE LABELS "windows;e2e")
