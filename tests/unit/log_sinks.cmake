tavrin_unit_test(log_sinks_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_sinks_test.cpp
  LIBS tavrin_spdlog_config tavrin_host_sysinfo tavrin_version pugixml::pugixml)
# The catalog is checked with the journal's own parser when it is there.
find_program(TAVRIN_JOURNALCTL journalctl)
target_compile_definitions(log_sinks_test PRIVATE
  TAVRIN_CATALOG="${PROJECT_SOURCE_DIR}/contrib/journal/tavrin.catalog"
  TAVRIN_JOURNALCTL="$<$<BOOL:${TAVRIN_JOURNALCTL}>:${TAVRIN_JOURNALCTL}>")
# The syslog sink against a listener on /dev/log, in a mount namespace of its
# own with a private /dev, so that no syslog daemon of the machine is touched.
# Needs root (unshare); skipped elsewhere.
if(NOT WIN32)
  add_test(NAME log_sinks_syslog
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/private_dev_log.sh $<TARGET_FILE:log_sinks_test>
            --gtest_filter=SyslogSinkTest.*)
  set_tests_properties(log_sinks_syslog PROPERTIES SKIP_RETURN_CODE 77)
endif()
