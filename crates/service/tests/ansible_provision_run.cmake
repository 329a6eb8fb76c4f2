# Runs the documentation's Ansible playbook (PLAYBOOK) three times against this host with
# connection: local, provisioning a secret with service-secret (SECRET_EXE) into a fallback file
# under WORK: the first run reports changed, the second ok with nothing changed, a third with
# another secret changed again, and the file then holds the secret last given, which
# `check --matches` confirms without printing it. No output of a run holds a piece of the secret
# it was given. First, the copy of the playbook in DOC must be the file itself, whole.
# Says "Skipped: " and why, which CTest reports as a skip, when ansible-playbook is not installed or
# the run is not root's.
set(secret "sk_Q7vXzTk9wJ242kP9wJ2Lr2HqNf")

file(READ "${PLAYBOOK}" playbook)
file(READ "${DOC}" doc)
string(FIND "${doc}" "```yaml\n${playbook}```\n" found)
if(found EQUAL -1)
  message(FATAL_ERROR "${DOC} has no exact copy, in a ```yaml block, of ${PLAYBOOK}")
endif()

# Ends the script, which CTest then reports as skipped (SKIP_REGULAR_EXPRESSION), as root_only.sh
# does.
macro(skip why)
  message("Skipped: ${why}")
  return()
endmacro()

if(NOT ANSIBLE_PLAYBOOK OR NOT EXISTS "${ANSIBLE_PLAYBOOK}")
  skip("ansible-playbook is not installed (scripts/install-packages.sh ansible-core installs it)")
endif()
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  skip("systemd-creds encrypts with the host key only as root")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/home" "${WORK}/credstore")
file(CHMOD "${WORK}/credstore" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(file "${WORK}/credstore/service-fallback")
set(reference "encfile:ansible/token")

# Ansible runs service-secret through this wrapper, which keeps each run's command, exit status
# and standard error in runs.log: no_log hides a failed step's result, and the log is what shows
# why it failed. service-secret's standard error never holds the secret, and the log is shown only
# once it is known to hold no piece of it.
set(runs_log "${WORK}/runs.log")
file(WRITE "${WORK}/service-secret" "#!/bin/sh
\"${SECRET_EXE}\" \"$@\" 2>'${WORK}/last.err'
rc=$?
cat '${WORK}/last.err' >&2
{ echo \"$1 exited with $rc\"; cat '${WORK}/last.err'; } >> '${runs_log}'
exit $rc
")
file(CHMOD "${WORK}/service-secret" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The secret in a vars file of its own, owner-only, as Ansible Vault would hand it over.
file(WRITE "${WORK}/secret.yml" "secret_value: \"${secret}\"\n")
file(CHMOD "${WORK}/secret.yml" PERMISSIONS OWNER_READ OWNER_WRITE)

# The play's paths in a vars file: -e NAME=VALUE splits VALUE at a space, which a checkout's path
# may hold.
set(vars "")
foreach(pair IN ITEMS "service_secret;${WORK}/service-secret" "secret_file;${file}"
                      "secret_reference;${reference}")
  list(GET pair 0 name)
  list(GET pair 1 value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  list(APPEND vars "\"${name}\": \"${value}\"")
endforeach()
list(JOIN vars ", " vars)
file(WRITE "${WORK}/vars.json" "{${vars}}\n")

# True in `result` when `text` holds a 4-byte piece of the secret.
function(holds_piece text result)
  string(LENGTH "${secret}" length)
  math(EXPR last "${length} - 4")
  foreach(start RANGE 0 ${last})
    string(SUBSTRING "${secret}" ${start} 4 piece)
    string(FIND "${text}" "${piece}" at)
    if(NOT at EQUAL -1)
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} FALSE PARENT_SCOPE)
endfunction()

function(play round expected_changed)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "HOME=${WORK}/home" "ANSIBLE_HOME=${WORK}/home/.ansible"
            "ANSIBLE_LOCAL_TEMP=${WORK}/home/tmp" "ANSIBLE_REMOTE_TEMP=${WORK}/home/tmp"
            ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0
            ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 ANSIBLE_LOCALHOST_WARNING=0
            "${ANSIBLE_PLAYBOOK}" -i localhost, "${PLAYBOOK}"
            -e "@${WORK}/vars.json" -e "@${WORK}/secret.yml"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(runs "")
  if(EXISTS "${runs_log}")
    file(READ "${runs_log}" runs)
  endif()
  holds_piece("${out}${err}" leaked)
  if(leaked)
    message(FATAL_ERROR "run ${round}: Ansible's output holds a piece of the secret")
  endif()
  holds_piece("${runs}" leaked)
  if(leaked)
    message(FATAL_ERROR "run ${round}: service-secret's standard error holds a piece of the secret")
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "run ${round}: ansible-playbook exited with ${status}:\n${out}\n${err}\n"
                        "service-secret's runs so far:\n${runs}")
  endif()
  if(NOT out MATCHES "localhost +: ok=[0-9]+ +changed=${expected_changed} +unreachable=0 +failed=0")
    message(FATAL_ERROR "run ${round}: the recap is not changed=${expected_changed}:\n${out}")
  endif()
endfunction()

play(first 1)
play(second 0)
# A new secret: changed once more, then stored.
set(secret "sk_Hq8mVw3RtY6pLx2NcB9dKf4Zs")
file(WRITE "${WORK}/secret.yml" "secret_value: \"${secret}\"\n")
play(third 1)

# The stored secret is the one given, and no other; check --matches says so and prints nothing of
# it.
foreach(candidate IN ITEMS "${secret}" "${secret}x")
  file(WRITE "${WORK}/candidate" "${candidate}\n")
  execute_process(COMMAND "${SECRET_EXE}" check "${reference}" --file "${file}" --matches
                  INPUT_FILE "${WORK}/candidate"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  holds_piece("${out}${err}" leaked)
  if(leaked)
    message(FATAL_ERROR "check --matches shows a piece of the secret")
  endif()
  if(candidate STREQUAL secret AND NOT status EQUAL 0)
    message(FATAL_ERROR "the stored secret is not the one given (exit ${status}): ${err}")
  elseif(NOT candidate STREQUAL secret AND NOT status EQUAL 1)
    message(FATAL_ERROR "another candidate is taken for the stored secret (exit ${status}): ${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
