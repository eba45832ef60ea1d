# ombreld's simulated scanners, read back through the agent's parsers.
tavrin_unit_test(sim_backend_test
  SOURCES sim_backend_test.cpp
  LIBS tavrin_ombreld_sim tavrin_service_xml)
