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

# The udev rules' probe of hidraw nodes, run as udev runs it; beside it a
# build of the same source that opens a file once confined, to show that it
# cannot. No sanitizer, as the probe itself (its seccomp filter kills them).
if(TARGET ombrel-hidraw-probe)
  add_executable(ombrel-hidraw-probe-opening ${PROJECT_SOURCE_DIR}/ombreld/udev/hidraw_probe.cpp
    ${PROJECT_SOURCE_DIR}/ombreld/devices/decode/hid_report_descriptor.cpp)
  target_include_directories(ombrel-hidraw-probe-opening PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(ombrel-hidraw-probe-opening PRIVATE OMBREL_PROBE_TEST_OPEN_AFTER_CONFINEMENT)
  target_compile_options(ombrel-hidraw-probe-opening PRIVATE -fno-sanitize=all)
  target_link_options(ombrel-hidraw-probe-opening PRIVATE -fno-sanitize=all)
  tavrin_unit_test(hidraw_probe_test SOURCES hidraw_probe_test.cpp)
  target_include_directories(hidraw_probe_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(hidraw_probe_test PRIVATE
    OMBREL_HIDRAW_PROBE="$<TARGET_FILE:ombrel-hidraw-probe>"
    OMBREL_HIDRAW_PROBE_OPENING="$<TARGET_FILE:ombrel-hidraw-probe-opening>")
  add_dependencies(hidraw_probe_test ombrel-hidraw-probe ombrel-hidraw-probe-opening)
endif()

# The bound on each scanner's scans and problem lines: no devices needed.
if(TARGET tavrin_ombreld_devices)
  tavrin_unit_test(rate_limit_test SOURCES rate_limit_test.cpp LIBS tavrin_ombreld_devices)
  target_include_directories(rate_limit_test PRIVATE ${PROJECT_SOURCE_DIR})
endif()
