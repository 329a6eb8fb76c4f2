# Lists the tests that the last CTest run skipped, each with its reason, read from that run's log
# (LOG, Testing/Temporary/LastTest.log of the build): CTest's own report names a skipped test
# but keeps its output, where the reason is, in the log. The last step of the test workflows runs
# it, so the reasons show where the run's result does.
#   cmake -DLOG=PATH -P skip_reasons.cmake
# A GoogleTest skip's reason is the line after "FILE:LINE: Skipped"; that of a test that says
# "Skipped: REASON" (root_only.sh, the playbook's run) is the rest of its line; the first such line
# of a test is its reason. A skip's entry ends with CTest's "Skip regular expression found in
# output".

cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${LOG}")
  message("No CTest run in this build yet: no ${LOG}")
  return()
endif()
file(READ "${LOG}" log)
# Lines as a list: the characters that CMake's lists treat as their own are swapped out first,
# and put back in what is printed.
string(REPLACE "\r" "" log "${log}")
string(REPLACE ";" "<semicolon>" log "${log}")
string(REPLACE "[" "<open>" log "${log}")
string(REPLACE "]" "<close>" log "${log}")
string(REPLACE "\\" "<backslash>" log "${log}")
string(REPLACE "\n" ";" lines "${log}")

set(name "")
set(reason "")
set(after_gtest_skip FALSE)
set(skipped "")
set(count 0)
foreach(line IN LISTS lines)
  if(after_gtest_skip)
    set(after_gtest_skip FALSE)
    set(reason "${line}")
  endif()
  if(line MATCHES "^[0-9]+/[0-9]+ Testing: (.*)$")
    set(name "${CMAKE_MATCH_1}")
    set(reason "")
  elseif(line MATCHES ":[0-9]+: Skipped$" AND reason STREQUAL "")
    set(after_gtest_skip TRUE)
  elseif(line MATCHES "^Skipped: (.+)$" AND reason STREQUAL "")
    set(reason "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Skip regular expression found in output")
    if(reason STREQUAL "")
      set(reason "no reason given")
    endif()
    string(APPEND skipped "  ${name}: ${reason}\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()

string(REGEX REPLACE "\n$" "" skipped "${skipped}")
string(REPLACE "<semicolon>" ";" skipped "${skipped}")
string(REPLACE "<open>" "[" skipped "${skipped}")
string(REPLACE "<close>" "]" skipped "${skipped}")
string(REPLACE "<backslash>" "\\" skipped "${skipped}")
if(count EQUAL 0)
  message("No test was skipped.")
else()
  message("Skipped (${count}), each with its reason:\n${skipped}")
endif()
