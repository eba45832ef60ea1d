tavrin_unit_test(log_sinks_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_sinks_test.cpp
  LIBS tavrin_spdlog_config tavrin_host_sysinfo pugixml::pugixml)
# The catalog is checked with the journal's own parser when it is there.
find_program(TAVRIN_JOURNALCTL journalctl)
target_compile_definitions(log_sinks_test PRIVATE
  TAVRIN_CATALOG="${PROJECT_SOURCE_DIR}/contrib/journal/tavrin.catalog"
  TAVRIN_JOURNALCTL="$<$<BOOL:${TAVRIN_JOURNALCTL}>:${TAVRIN_JOURNALCTL}>")
