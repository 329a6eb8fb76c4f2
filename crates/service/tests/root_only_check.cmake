# Checks root_only.sh (SCRIPT): for an account other than root it prints "Skipped: " and the reason
# as given, on one line, runs nothing and succeeds; for root it runs the command and ends as it
# does. Run as root, the first half runs as nobody under setpriv, with the script on its input, so
# that it need not be reachable by nobody (a checkout in a home of mode 0700 is not).
#   cmake -DSCRIPT=root_only.sh -P root_only_check.cmake

cmake_minimum_required(VERSION 3.25)

set(reason "a reason with [brackets]; a semicolon, a \\ backslash and two  spaces")
set(problems "")
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(as_other sh -s)
if(uid STREQUAL "0")
  set(as_other setpriv --reuid=65534 --regid=65534 --clear-groups sh -s)
endif()
execute_process(COMMAND ${as_other} "${reason}" sh -c "echo ran; exit 7" INPUT_FILE "${SCRIPT}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  string(APPEND problems "another account: status ${status}, expected 0 (${err})\n")
endif()
if(NOT out STREQUAL "Skipped: ${reason}\n")
  string(APPEND problems "another account: printed '${out}', expected 'Skipped: ${reason}'\n")
endif()
if(uid STREQUAL "0")
  execute_process(COMMAND sh "${SCRIPT}" "${reason}" sh -c "echo ran; exit 7"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out)
  if(NOT status EQUAL 7 OR NOT out STREQUAL "ran\n")
    string(APPEND problems "root: status ${status} and '${out}', expected the command's 7 and 'ran'\n")
  endif()
endif()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
