# Cron expressions; tavrin-check's schedule test drives the Linux program.
tavrin_unit_test(cron_expression_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../cron_expression_test.cpp
  LIBS tavrin_schedule)
target_compile_options(cron_expression_test PRIVATE
  -include ${CMAKE_CURRENT_LIST_DIR}/posix_time_compat.h)
