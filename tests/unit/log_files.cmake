tavrin_unit_test(log_files_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_files_test.cpp
  LIBS tavrin_spdlog_config)
# A full disk and a read-only directory, made with mounts in a mount
# namespace of the test's own. Needs root (unshare); skipped elsewhere.
if(NOT WIN32)
  add_test(NAME log_files_private_mounts
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/private_mounts.sh $<TARGET_FILE:log_files_test>
            --gtest_filter=*FullDiskTest.*:ReadOnlyDirectoryTest.*)
  set_tests_properties(log_files_private_mounts PROPERTIES SKIP_RETURN_CODE 77)
endif()
