# Runs tavrin-check's schedule mode and checks its output and exit status.
# Usage: cmake -DTOOL=path/to/tavrin-check -P check_schedule.cmake

set(failures 0)

# check(NAME STATUS OUT ERR ARGS...): runs TOOL ARGS and compares the exit
# status, standard output and standard error (ERR is a regular expression;
# an empty ERR means standard error must be empty).
function(check name status out err)
  execute_process(COMMAND ${TOOL} ${ARGN}
    RESULT_VARIABLE got_status OUTPUT_VARIABLE got_out ERROR_VARIABLE got_err)
  set(ok TRUE)
  if(NOT got_status STREQUAL status)
    set(ok FALSE)
  endif()
  if(NOT out STREQUAL "*" AND NOT got_out STREQUAL out)
    set(ok FALSE)
  endif()
  if(err STREQUAL "")
    if(NOT got_err STREQUAL "")
      set(ok FALSE)
    endif()
  elseif(NOT got_err MATCHES "${err}")
    set(ok FALSE)
  endif()
  if(NOT ok)
    message(SEND_ERROR "${name}: tavrin-check ${ARGN}\n"
      "  status ${got_status} (want ${status})\n"
      "  stdout [${got_out}] (want [${out}])\n"
      "  stderr [${got_err}] (want /${err}/)")
  endif()
endfunction()

check("working days" 0
  "43200 1970-01-01T12:00:00Z\n129600 1970-01-02T12:00:00Z\n388800 1970-01-05T12:00:00Z\n" ""
  --schedule "0 0 12 * * MON-FRI" --from 0 --count 3)
check("option=value form" 0 "-20 1969-12-31T23:59:40Z\n-10 1969-12-31T23:59:50Z\n" ""
  --schedule=*/10\ *\ *\ *\ *\ * --from=-30 --count=2)
check("default count is five" 0
  "86400 1970-01-02T00:00:00Z\n172800 1970-01-03T00:00:00Z\n259200 1970-01-04T00:00:00Z\n345600 1970-01-05T00:00:00Z\n432000 1970-01-06T00:00:00Z\n"
  "" --schedule "0 0 0 * * *" --from 0)
check("never fires" 0 "-1\n" "" --schedule "0 0 0 31 2 *" --from 0 --count 3)
check("stops after the last occurrence" 0 "3981312000 2096-02-29T00:00:00Z\n-1\n" ""
  --schedule "0 0 0 29 2 *" --from 3981311999 --count 3)
check("parse error" 1 "" "^Specified range exceeds maximum\n$"
  --schedule "0 0 24 * * *" --from 0)
check("field count" 1 "" "^Invalid number of fields, expression must consist of 6 fields\n$"
  --schedule "0 0 * * *")
check("help" 0 "*" "" --help)
check("short help" 0 "*" "" -h)
check("missing value" 2 "" "requires an argument" --schedule "* * * * * *" --count)
check("zero count" 2 "" "invalid --count" --schedule "* * * * * *" --count 0)
check("bad instant" 2 "" "invalid --from" --schedule "* * * * * *" --from 12abc)
check("unknown option" 2 "" "unrecognized option '--bogus'" --schedule "* * * * * *" --bogus)
check("stray argument" 2 "" "unexpected argument" --schedule "* * * * * *" extra)
check("repeated option" 2 "" "more than once" --schedule "* * * * * *" --schedule "0 * * * * *")
