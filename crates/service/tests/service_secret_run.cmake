# Runs service-secret (EXE, through EMULATOR when set) with ARGS, joined with "&&", where the
# argument SECRET stands for the test secret. Standard input is a pipe carrying the secret and
# the line end INPUT names: "lf", "crlf", "bom" (a UTF-8 byte order mark, the secret and CRLF, as
# PowerShell 5 writes a file), "other" for another secret and LF, or "none" for no input at all;
# or, in place of the secret, a Ctrl+Z byte alone ("ctrlz") or with an LF ("ctrlz_lf"); or an
# empty secret: an LF alone ("empty_lf"), CRLF alone ("empty_crlf"), the byte order mark alone
# ("bom_only") or with an LF ("bom_lf"). Fails
# unless the exit status is EXIT (or one of those it lists as "0|1", for a run that clears what an
# earlier run may have left), stdout matches OUT and stderr ERR (with "\r\n" read as "\n"),
# and neither holds any 4 consecutive bytes of the secret. The outputs are shown only when they
# hold none.
# With LAUNCHER (process_launcher), the whole command line is LAUNCH instead, given to EXE through
# it, byte for byte.
# With CLEAN, a file the run writes (removed first) must exist and hold none of it either.
# With INSTALL_FROM, EXE is the copy that installing that build tree into WORK/prefix puts in bin.
# WORK is the run's own folder, made afresh: a file the command should not have written, left by a
# run that failed, never reaches the next one. With SEED, the file WORK/SEED holds SEED_TEXT
# before the run.
set(secret "gho_Q7vXz€Zürich𝄞kP9wJ242")

string(REPLACE "&&" ";" ARGS "${ARGS}")
list(TRANSFORM ARGS REPLACE "^SECRET$" "${secret}")
file(REMOVE_RECURSE "${WORK}")
if(CLEAN)
  file(REMOVE "${CLEAN}")
endif()
file(MAKE_DIRECTORY "${WORK}")
if(SEED)
  file(WRITE "${WORK}/${SEED}" "${SEED_TEXT}")
endif()

if(INSTALL_FROM)
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${INSTALL_FROM}" --prefix "${WORK}/prefix"
                  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "install failed:\n${log}")
  endif()
  get_filename_component(name "${EXE}" NAME)
  set(EXE "${WORK}/prefix/bin/${name}")
  if(NOT EXISTS "${EXE}")
    message(FATAL_ERROR "the install has no bin/${name}")
  endif()
endif()

if(INPUT STREQUAL "lf")
  file(WRITE "${WORK}/input" "${secret}\n")
elseif(INPUT STREQUAL "crlf")
  file(WRITE "${WORK}/input" "${secret}\r\n")
elseif(INPUT STREQUAL "bom")
  string(ASCII 239 187 191 bom)
  file(WRITE "${WORK}/input" "${bom}${secret}\r\n")
elseif(INPUT MATCHES "^ctrlz")
  # Ctrl+Z (0x1A), Windows' end of input, as the whole line: with an LF, or alone.
  string(ASCII 26 ctrl_z)
  if(INPUT STREQUAL "ctrlz_lf")
    string(APPEND ctrl_z "\n")
  endif()
  file(WRITE "${WORK}/input" "${ctrl_z}")
elseif(INPUT STREQUAL "other")
  # Another secret, for a comparison that must fail.
  file(WRITE "${WORK}/input" "gho_another_candidate\n")
elseif(INPUT STREQUAL "none")
  file(WRITE "${WORK}/input" "")
elseif(INPUT STREQUAL "empty_lf")
  file(WRITE "${WORK}/input" "\n")
elseif(INPUT STREQUAL "empty_crlf")
  file(WRITE "${WORK}/input" "\r\n")
elseif(INPUT MATCHES "^bom_(only|lf)$")
  string(ASCII 239 187 191 bom)
  if(INPUT STREQUAL "bom_lf")
    string(APPEND bom "\n")
  endif()
  file(WRITE "${WORK}/input" "${bom}")
else()
  message(FATAL_ERROR "INPUT must be lf, crlf, bom, other, ctrlz, ctrlz_lf, empty_lf, empty_crlf, "
                      "bom_only, bom_lf or none, not '${INPUT}'")
endif()

if(LAUNCHER)
  # Under Wine, the launcher names the program by its Windows path, on the drive that maps "/".
  set(application "${EXE}")
  if(EMULATOR)
    string(REPLACE "/" "\\" application "Z:${EXE}")
  endif()
  # Quoted, so that an empty command line stays an argument.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${WORK}/input"
                  COMMAND ${EMULATOR} "${LAUNCHER}" "${application}" "${LAUNCH}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
else()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${WORK}/input"
                  COMMAND ${EMULATOR} "${EXE}" ${ARGS}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
file(REMOVE "${WORK}/input")
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")

# True in `result` when `text` holds a 4-byte piece of the secret.
function(holds_piece text result)
  string(LENGTH "${secret}" length)
  math(EXPR last "${length} - 4")
  foreach(start RANGE 0 ${last})
    string(SUBSTRING "${secret}" ${start} 4 piece)
    string(FIND "${text}" "${piece}" at)
    if(at GREATER_EQUAL 0)
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} FALSE PARENT_SCOPE)
endfunction()

set(problems "")
set(stdout "${out}")
set(stderr "${err}")
set(shown stdout stderr)
# CLEAN names a file the run writes (a child's recorded argv and environment): it must be there
# and hold none of the secret.
if(CLEAN)
  if(EXISTS "${CLEAN}")
    file(READ "${CLEAN}" "${CLEAN}")
    list(APPEND shown "${CLEAN}")
  else()
    string(APPEND problems "${CLEAN} was not written\n")
  endif()
endif()
foreach(stream IN LISTS shown)
  holds_piece("${${stream}}" leaked)
  if(leaked)
    string(APPEND problems "${stream} holds a piece of the secret (not shown)\n")
  else()
    message("${stream}:\n${${stream}}")
  endif()
endforeach()
# A secret in the outputs is reported above; the checks below never show the outputs.
if(NOT EXIT MATCHES "^[0-9]+(\\|[0-9]+)*$")
  string(APPEND problems "EXIT must be a status or statuses as 0|1, not '${EXIT}'\n")
elseif(NOT status MATCHES "^(${EXIT})$")
  string(APPEND problems "exit status ${status}, expected ${EXIT}\n")
endif()
if(NOT out MATCHES "${OUT}")
  string(APPEND problems "stdout does not match: ${OUT}\n")
endif()
if(NOT err MATCHES "${ERR}")
  string(APPEND problems "stderr does not match: ${ERR}\n")
endif()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
