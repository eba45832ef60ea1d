# The unit tests of the Windows build, run under Wine.
#
# Module lists from tests/unit that build for Windows unchanged, then the
# Windows layer's own tests from this folder.
set(TAVRIN_WINDOWS_TEST_LISTS
  ${CMAKE_CURRENT_LIST_DIR}/../config.cmake
  ${CMAKE_CURRENT_LIST_DIR}/../event_sink.cmake
  ${CMAKE_CURRENT_LIST_DIR}/../service_xml.cmake
  ${CMAKE_CURRENT_LIST_DIR}/../prometheus_sink.cmake
  ${CMAKE_CURRENT_LIST_DIR}/../group_pattern.cmake
  ${CMAKE_CURRENT_LIST_DIR}/schedule_windows.cmake
)
file(GLOB windows_test_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cmake)
list(SORT windows_test_lists)
list(APPEND TAVRIN_WINDOWS_TEST_LISTS ${windows_test_lists})

# One Wine prefix and one wineserver for the whole run: the fixture sets the
# prefix up (first time only) and starts the server; the cleanup stops it
# with whatever a failed test left running in the prefix.
add_test(NAME wine_start COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run ${TAVRIN_WINE_PREFIX} --start)
add_test(NAME wine_stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-run ${TAVRIN_WINE_PREFIX} --stop)
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)

function(tavrin_windows_unit_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Wine maps the Linux file system to drive Z:, so the data directory's
  # Linux path works as it stands.
  target_compile_definitions(${name} PRIVATE
    TAVRIN_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/unit/data")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine LABELS "windows;${T_LABEL}")
endfunction()
