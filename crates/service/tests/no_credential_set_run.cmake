# Runs check_run.cmake (CHECK, with EXE, EXIT, MATCH and FORBID as it takes them) while Wine's
# Credential Manager is unreachable, as it is for a service without a credential set: FIXTURE
# (windows_credential_fixture, through EMULATOR) makes it unreachable first, saving the DACL it
# changes to SAVED, and reachable again afterwards, whatever the run gave. Both happen inside one
# test, so that no other test of Credential Manager, which all hold its resource lock, sees the
# store unreachable.
execute_process(COMMAND ${EMULATOR} "${FIXTURE}" unreachable "${SAVED}"
                RESULT_VARIABLE made OUTPUT_VARIABLE made_log ERROR_VARIABLE made_log)
set(status 0)
if(made EQUAL 0)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DEXE=${EXE}" "-DEXIT=${EXIT}" "-DMATCH=${MATCH}"
                          "-DFORBID=${FORBID}" "-DEMULATOR=${EMULATOR}" -P "${CHECK}"
                  RESULT_VARIABLE status)
endif()
execute_process(COMMAND ${EMULATOR} "${FIXTURE}" reachable "${SAVED}"
                RESULT_VARIABLE restored OUTPUT_VARIABLE restored_log ERROR_VARIABLE restored_log)
if(restored EQUAL 0)
  file(REMOVE "${SAVED}")
endif()
if(NOT made EQUAL 0)
  message(FATAL_ERROR "Credential Manager could not be made unreachable:\n${made_log}")
endif()
if(NOT restored EQUAL 0)
  message(FATAL_ERROR "Credential Manager could not be made reachable again:\n${restored_log}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the run without a credential set failed")
endif()
