# The agent against its in-process fake service (tests/component), built
# for Windows: the agent's own logic with the Windows toolchain's standard
# library (regular expressions, threads, futures, clocks).
set(component_dir ${PROJECT_SOURCE_DIR}/tests/component)
add_executable(tavrin_component_windows_test
  ${component_dir}/fake_ombrel.cpp
  ${component_dir}/captured_log.cpp
  ${component_dir}/agent_fixture.cpp
  ${component_dir}/startup_test.cpp
  ${component_dir}/attribute_read_test.cpp
  ${component_dir}/schedule_test.cpp
  ${component_dir}/event_test.cpp
  ${component_dir}/config_name_watch_test.cpp
  ${component_dir}/stress_test.cpp
  ${component_dir}/clock_step_test.cpp
)
target_link_libraries(tavrin_component_windows_test PRIVATE
  tavrin_agent GTest::gtest GTest::gtest_main GTest::gmock)
add_test(NAME tavrin_component_windows_test COMMAND tavrin_component_windows_test)
set_tests_properties(tavrin_component_windows_test PROPERTIES
  FIXTURES_REQUIRED wine LABELS "windows;component")
