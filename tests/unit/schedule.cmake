# Cron expressions and tavrin-check's schedule mode.
tavrin_unit_test(cron_expression_test
  SOURCES cron_expression_test.cpp
  LIBS tavrin_schedule)

add_test(NAME tavrin_check_schedule
  COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:tavrin-check>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/data/schedule/check_schedule.cmake)
