tavrin_unit_test(system_information_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_information_test.cpp
  LIBS tavrin_host_sysinfo)
