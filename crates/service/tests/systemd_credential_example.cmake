# The README's systemd credential example, run as systemd would run it: service-secret (SECRET_EXE)
# provisions the fallback file with the token from a pipe, systemd-creds (SYSTEMD_CREDS) decrypts
# it into a private folder as LoadCredentialEncrypted= does, and the example (EXAMPLE) runs with
# CREDENTIALS_DIRECTORY naming that folder. Its output must be the token redacted, and no output
# may hold the token's middle.
set(token "ghp_example_token_1234")
set(name "service-fallback")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/credentials")
file(CHMOD "${WORK}/credentials" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${WORK}/input" "${token}\n")

function(run_step what)
  execute_process(${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${out}${err}" "example_token" leaked)
  if(NOT leaked EQUAL -1)
    message(FATAL_ERROR "${what}: an output holds the token (not shown)")
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}${err}")
  endif()
  set(step_out "${out}" PARENT_SCOPE)
endfunction()

run_step("service-secret set" COMMAND "${SECRET_EXE}" set encfile:github/token --file "${WORK}/${name}"
         INPUT_FILE "${WORK}/input")
file(REMOVE "${WORK}/input")
run_step("systemd-creds decrypt"
         COMMAND "${SYSTEMD_CREDS}" decrypt "--name=${name}" "${WORK}/${name}" "${WORK}/credentials/${name}")
run_step("the example" COMMAND "${CMAKE_COMMAND}" -E env "CREDENTIALS_DIRECTORY=${WORK}/credentials" "${EXAMPLE}")
file(REMOVE_RECURSE "${WORK}")
if(NOT step_out STREQUAL "GITHUB_TOKEN=ghp***234\n")
  message(FATAL_ERROR "the example printed something else:\n${step_out}")
endif()
message("the example printed: ${step_out}")
