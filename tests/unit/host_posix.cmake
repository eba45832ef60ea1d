# Single instance, console visibility and termination signals on Linux.
tavrin_unit_test(host_posix_test
  SOURCES host_posix_instance_test.cpp host_posix_terminate_test.cpp
  LIBS tavrin_host_instance tavrin_host_terminate)
