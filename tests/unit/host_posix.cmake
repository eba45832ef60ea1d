# Single instance, console visibility, termination signals, the reload
# request and the wall-clock timer on Linux.
tavrin_unit_test(host_posix_test
  SOURCES host_posix_instance_test.cpp host_posix_terminate_test.cpp host_posix_timer_test.cpp
  LIBS tavrin_host_instance tavrin_host_terminate tavrin_host_timer)
