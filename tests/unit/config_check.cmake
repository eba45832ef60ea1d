# tavrin-check's configuration-file mode.
tavrin_unit_test(config_check_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_check_test.cpp
  LIBS tavrin_config_check)

add_test(NAME tavrin_check_example_config
  COMMAND tavrin-check ${PROJECT_SOURCE_DIR}/examples/Tavrin-Config.xml)
target_compile_definitions(config_check_test PRIVATE
  TAVRIN_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
