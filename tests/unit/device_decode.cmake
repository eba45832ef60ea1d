# The real scanners' byte-level decoders: report descriptors, report
# joining, AIM identifiers, key events, serial lines, the texts devices
# supply.
if(TARGET ombrel_device_decode)
  tavrin_unit_test(device_decode_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_report_descriptor_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/hid_scan_assembler_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/aim_symbology_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/device_text_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/key_translator_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/serial_line_splitter_test.cpp
    LIBS ombrel_device_decode tavrin_service_xml)
  target_include_directories(device_decode_test PRIVATE ${PROJECT_SOURCE_DIR})
endif()
