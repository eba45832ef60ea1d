tavrin_unit_test(event_sink_test
  SOURCES event_sink_test.cpp
  LIBS tavrin_event_sink)
