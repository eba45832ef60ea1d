# The logger set-up's Windows forms: debugger-output sink, paths, line ends.
tavrin_unit_test(spdlog_windows_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spdlog_windows_test.cpp
  LIBS tavrin_spdlog_config tavrin_host_sysinfo pugixml::pugixml)
