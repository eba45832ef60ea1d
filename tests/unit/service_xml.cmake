tavrin_unit_test(service_xml_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_xml_test.cpp
  LIBS tavrin_service_xml pugixml::pugixml)
