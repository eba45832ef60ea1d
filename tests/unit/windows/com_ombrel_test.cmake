# The COM client against a service object in the test process.
tavrin_unit_test(com_ombrel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com_ombrel_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_com_ombrel.cpp
  LIBS tavrin_com_ombrel)
