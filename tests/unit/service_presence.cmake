# What the system log hears of the service going away and coming back.
tavrin_unit_test(service_presence_test
  SOURCES service_presence_test.cpp
  LIBS tavrin_service_presence)
