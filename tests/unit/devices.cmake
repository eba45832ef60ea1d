# ombreld's real-device backend against emulated scanners: the binary runs
# under umockdev-wrapper (as root, no udev daemon needed), as one CTest test.
find_program(TAVRIN_UMOCKDEV_WRAPPER umockdev-wrapper)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
if(TARGET tavrin_ombreld_devices AND TAVRIN_UMOCKDEV_WRAPPER AND UMOCKDEV_FOUND)
  add_executable(device_backend_test device_backend_test.cpp)
  target_include_directories(device_backend_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(device_backend_test PRIVATE tavrin_ombreld_devices tavrin_service_xml
    PkgConfig::UMOCKDEV GTest::gtest GTest::gtest_main)
  add_test(NAME device_backend_test
    COMMAND ${TAVRIN_UMOCKDEV_WRAPPER} $<TARGET_FILE:device_backend_test>)
  # umockdev's preload library comes before the ASan runtime in a sanitizer
  # build; the runtime's check of the order is off for this test.
  set_tests_properties(device_backend_test PROPERTIES LABELS devices
    ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0:halt_on_error=1:abort_on_error=1:detect_leaks=1")
elseif(TARGET tavrin_ombreld_devices)
  message(STATUS "umockdev-wrapper or umockdev-1.0 not found: the device tests are left out")
endif()

# The configuration file's parser: no devices needed.
if(TARGET tavrin_ombreld_devices)
  tavrin_unit_test(device_config_test
    SOURCES device_config_test.cpp
    LIBS tavrin_ombreld_devices)
endif()
