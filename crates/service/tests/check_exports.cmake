# Lists the symbols the shared library under PREFIX exports, demangled, and checks them against the
# public API, named one by one: every symbol is a member of a public class, that class's type
# information or virtual table, a public function, or ELF's bookkeeping, and each public class and
# function is there. A member of a class nested in a public one (a private helper) is none of
# these. On Linux (NM) the dynamic symbol table, read by `nm -DC --defined-only`; for a DLL
# (OBJDUMP, CXXFILT) the export table that `objdump -p` prints. WINDOWS says whether the Windows
# store belongs to the API.
# EXTRA, a demangled name, is checked as if the library exported it too (the check's own test).
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE libraries "${PREFIX}/*libservice.so" "${PREFIX}/*libservice-*.dll")
list(LENGTH libraries count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one shared library under ${PREFIX}, found: ${libraries}")
endif()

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
if(EXTRA)
  list(APPEND symbols "${EXTRA}")
endif()

# The public API, under namespace service. Classes: their members (constructors, destructors,
# operators and functions), type information and virtual tables. Functions: free ones, with every
# overload. The ABI check functions of <service/export.hpp> are public too: a consumer refers to
# those its own build chooses, so a shared library defines them for every consumer.
set(classes security::SecretStore security::EncryptedFallbackStore security::UnavailableStore
            security::FallbackFile bootstrap::CredentialConfig bootstrap::CredentialLoader)
set(functions
  security::as_str security::to_string security::debug_string security::PrintTo
  security::operator<< security::scramble_text security::unscramble_text security::redact_secret
  security::redact_assignment security::load_fallback_file security::load_fallback_file_at
  bootstrap::to_string bootstrap::debug_string bootstrap::PrintTo bootstrap::operator<<
  abi::library_built_with_libstdcxx abi::library_built_with_libcxx
  abi::library_built_with_glibcxx_debug abi::library_built_without_glibcxx_debug)
if(WINDOWS)
  list(APPEND classes security::WindowsCredentialStore)
  list(APPEND functions security::kind_of_windows_error security::load_protected_fallback_file)
else()
  list(APPEND functions security::load_systemd_credential)
endif()

# A name, then its ABI tags (GCC's [abi:cxx11]) and its parameters: a member of a nested class
# has "::" where the parameters would start.
set(tags "(\\[abi:[A-Za-z0-9_]+\\])*")
set(member "(~?[A-Za-z_][A-Za-z0-9_]*|operator[^:(]+)${tags}\\(")
set(allowed "^(_init|_fini|_edata|_end|__bss_start)$")
foreach(class IN LISTS classes)
  list(APPEND allowed "^service::${class}::${member}"
                      "^(typeinfo|typeinfo name|vtable) for service::${class}$")
endforeach()
foreach(function IN LISTS functions)
  list(APPEND allowed "^service::${function}${tags}\\(")
endforeach()

set(leaks "")
foreach(symbol IN LISTS symbols)
  set(ok FALSE)
  foreach(pattern IN LISTS allowed)
    if(symbol MATCHES "${pattern}")
      set(ok TRUE)
      break()
    endif()
  endforeach()
  if(NOT ok)
    string(APPEND leaks "\n  ${symbol}")
  endif()
endforeach()
if(leaks)
  message(FATAL_ERROR "${libraries} exports more than its API:${leaks}")
endif()

# What must be there: each class's members that are not inline, and each function.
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
  "service::security::load_fallback_file_at"
  "service::abi::library_built_with_lib(std)?cxx\\(\\)")
if(WINDOWS)
  list(APPEND required "service::security::WindowsCredentialStore::WindowsCredentialStore\\("
       "service::security::WindowsCredentialStore::get" "service::security::WindowsCredentialStore::set"
       "service::security::WindowsCredentialStore::remove" "service::security::kind_of_windows_error"
       "service::security::WindowsCredentialStore::check_reference"
       "service::security::WindowsCredentialStore::check_secret"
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
