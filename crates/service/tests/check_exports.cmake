# Lists the symbols the shared library under PREFIX exports, demangled, and checks them against the
# public API: every symbol matches an allowed pattern, none touches the library's internals, and
# each public class and function is there. On Linux (NM) the dynamic symbol table, read by
# `nm -DC --defined-only`; for a DLL (OBJDUMP, CXXFILT) the export table that `objdump -p` prints.
# WINDOWS says whether the Windows store belongs to the API.
file(GLOB_RECURSE libraries "${PREFIX}/*libservice.so" "${PREFIX}/*libservice.dll")
list(LENGTH libraries count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one shared library under ${PREFIX}, found: ${libraries}")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(symbols "")
if(NM)
  run("${NM}" -DC --defined-only "${libraries}")
  string(REPLACE "\n" ";" lines "${output}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
      list(APPEND symbols "${CMAKE_MATCH_1}")
    endif()
  endforeach()
else()
  run("${OBJDUMP}" -p "${libraries}")
  if(NOT output MATCHES "\\[Ordinal/Name Pointer\\] Table\n(.*)")
    message(FATAL_ERROR "${OBJDUMP} -p shows no export table for ${libraries}")
  endif()
  string(REGEX MATCHALL "\n[ \t]*\\[ *[0-9]+\\] [^\n]+" entries "\n${CMAKE_MATCH_1}")
  set(mangled "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^\n[ \t]*\\[ *[0-9]+\\] " "" name "${entry}")
    list(APPEND mangled "${name}")
  endforeach()
  if(mangled)
    run("${CXXFILT}" ${mangled})
    string(REGEX REPLACE "\n$" "" output "${output}")
    string(REPLACE "\n" ";" symbols "${output}")
  endif()
endif()
if(NOT symbols)
  message(FATAL_ERROR "${libraries} exports nothing")
endif()

# What may be exported: the library's two namespaces, the type information and virtual tables of
# their classes, and the bookkeeping symbols of an ELF link.
set(allowed
  "^service::(security|bootstrap)::"
  "^(typeinfo|typeinfo name|vtable) for service::(security|bootstrap)::"
  "^(_init|_fini|_edata|_end|__bss_start)$")
# What must never be: the internal namespaces, the Credential Manager table and the hook that
# replaces it, and the writers' lock.
set(forbidden "::detail::" "::utf8::" "::utf16::" "[Cc]redential_?[Mm]anager_?[Aa]pi" "WriterLock"
              "xor_bytes")
set(leaks "")
foreach(symbol IN LISTS symbols)
  set(ok FALSE)
  foreach(pattern IN LISTS allowed)
    if(symbol MATCHES "${pattern}")
      set(ok TRUE)
    endif()
  endforeach()
  foreach(pattern IN LISTS forbidden)
    if(symbol MATCHES "${pattern}")
      set(ok FALSE)
    endif()
  endforeach()
  if(NOT ok)
    string(APPEND leaks "\n  ${symbol}")
  endif()
endforeach()
if(leaks)
  message(FATAL_ERROR "${libraries} exports more than its API:${leaks}")
endif()

set(required
  "service::security::as_str\\(" "service::security::to_string" "service::security::debug_string"
  "service::security::scramble_text" "service::security::unscramble_text"
  "service::security::redact_secret" "service::security::redact_assignment"
  "service::security::EncryptedFallbackStore::get" "service::security::EncryptedFallbackStore::set"
  "service::security::UnavailableStore::get" "typeinfo for service::security::SecretStore\n"
  "service::bootstrap::CredentialConfig::validate_format_only"
  "service::bootstrap::CredentialLoader::resolve_secret" "service::bootstrap::to_string"
  "service::bootstrap::debug_string" "service::security::FallbackFile::parse"
  "service::security::FallbackFile::serialize" "service::security::load_fallback_file(\\(|.abi)"
  "service::security::load_fallback_file_at")
if(WINDOWS)
  list(APPEND required "service::security::WindowsCredentialStore::WindowsCredentialStore\\("
       "service::security::WindowsCredentialStore::get" "service::security::WindowsCredentialStore::set"
       "service::security::WindowsCredentialStore::remove" "service::security::kind_of_windows_error"
       "service::security::WindowsCredentialStore::check_reference"
       "service::security::load_protected_fallback_file")
else()
  list(APPEND required "service::security::load_systemd_credential")
endif()
list(JOIN symbols "\n" all)
set(missing "")
foreach(pattern IN LISTS required)
  if(NOT "\n${all}\n" MATCHES "\n${pattern}")
    string(APPEND missing "\n  ${pattern}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "${libraries} does not export:${missing}\nIt exports:\n${all}")
endif()
list(LENGTH symbols exported)
message(STATUS "${libraries}: ${exported} symbols, all of the API")
