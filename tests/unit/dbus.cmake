# ombreld's simulated scanners, read back through the agent's parsers.
tavrin_unit_test(sim_backend_test
  SOURCES sim_backend_test.cpp
  LIBS tavrin_ombreld_sim tavrin_service_xml)

# The D-Bus client against ombreld on a private bus; ombreld and ombrelctl
# as processes; the shipped bus policy.
tavrin_unit_test(dbus_test
  SOURCES dbus_test.cpp
  LIBS tavrin_dbus_ombrel tavrin_service_xml SDBusCpp::sdbus-c++
  LABEL dbus)
add_dependencies(dbus_test ombreld ombrelctl)
target_compile_definitions(dbus_test PRIVATE
  OMBRELD_PATH="$<TARGET_FILE:ombreld>"
  OMBRELCTL_PATH="$<TARGET_FILE:ombrelctl>"
  TAVRIN_OMBRELD_SOURCE_DIR="${PROJECT_SOURCE_DIR}/ombreld")

# ombreld's journal of numbered events: bounds, pages, instance ids.
tavrin_unit_test(event_journal_test
  SOURCES event_journal_test.cpp
  LIBS tavrin_ombreld_journal)
