# tavrin.msi installed, run and uninstalled under Wine. Runs alone: it
# changes the prefix's Program Files, ProgramData and registry, and runs the
# agent (the single-instance mutex).
add_test(NAME tavrin_windows_msi
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/tavrin_windows_msi_test.sh
          ${PROJECT_SOURCE_DIR}/scripts/wine-run ${TAVRIN_WINE_PREFIX} ${TAVRIN_MSI}
          ${PROJECT_SOURCE_DIR}/examples/Tavrin-Config.xml ${TAVRIN_NEXT_MSI})
set_tests_properties(tavrin_windows_msi PROPERTIES
  FIXTURES_REQUIRED wine RUN_SERIAL TRUE LABELS "windows;e2e")
