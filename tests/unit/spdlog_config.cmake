tavrin_unit_test(spdlog_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spdlog_config_test.cpp
  LIBS tavrin_spdlog_config tavrin_host_sysinfo pugixml::pugixml)
