# Runs EXE (through EMULATOR, when set) and fails unless it exits with EXIT, its output matches
# every MATCH regex and none of the FORBID ones, and (when REPORT is set) that file matches every
# REPORT_MATCH regex.
# List values are joined with "&&".
foreach(list ARGS MATCH FORBID REPORT_MATCH)
  string(REPLACE "&&" ";" ${list} "${${list}}")
endforeach()

if(REPORT)
  file(REMOVE "${REPORT}")
endif()
execute_process(COMMAND ${EMULATOR} "${EXE}" ${ARGS} RESULT_VARIABLE status OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
# A Windows program writes "\r\n" line ends.
string(REPLACE "\r\n" "\n" output "${output}")
message("${output}")

set(problems "")
if(NOT status STREQUAL "${EXIT}")
  string(APPEND problems "exit status ${status}, expected ${EXIT}\n")
endif()
foreach(pattern IN LISTS MATCH)
  if(NOT output MATCHES "${pattern}")
    string(APPEND problems "output does not match: ${pattern}\n")
  endif()
endforeach()
foreach(pattern IN LISTS FORBID)
  if(output MATCHES "${pattern}")
    string(APPEND problems "output matches forbidden: ${pattern}\n")
  endif()
endforeach()
if(REPORT)
  file(READ "${REPORT}" report)
  foreach(pattern IN LISTS REPORT_MATCH)
    if(NOT report MATCHES "${pattern}")
      string(APPEND problems "${REPORT} does not match: ${pattern}\n")
    endif()
  endforeach()
endif()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
