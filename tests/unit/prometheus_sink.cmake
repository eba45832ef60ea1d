tavrin_unit_test(prometheus_sink_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prometheus_sink_test.cpp
  LIBS tavrin_spdlog_config tavrin_host_sysinfo tavrin_version)
