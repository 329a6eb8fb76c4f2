# Fails unless every SERVICE_HAS_ macro that the generated <service/version.hpp> (VERSION_HEADER)
# defines is held against its build in CHECKS (consumer/feature_checks.cpp): its header looked
# for, its value checked, and what it names referred to. A macro added without that would say
# what no test checks.
file(READ "${VERSION_HEADER}" version_text)
file(READ "${CHECKS}" checks_text)
string(REGEX MATCHALL "#define SERVICE_HAS_[A-Z0-9_]+" defined "${version_text}")
if(NOT defined)
  message(FATAL_ERROR "${VERSION_HEADER} defines no SERVICE_HAS_ macro")
endif()
set(unchecked "")
foreach(definition IN LISTS defined)
  string(REGEX REPLACE "#define SERVICE_HAS_" "" feature "${definition}")
  # Regular expressions, so that a line broken by clang-format still counts.
  foreach(needed IN ITEMS "defined\\(SERVICE_HAS_${feature}\\)"
                          "SERVICE_FEATURE_MATCHES\\(SERVICE_HAS_${feature},[ \n]*SERVICE_BUILT_${feature}\\)"
                          "#define SERVICE_BUILT_${feature} 1\n" "#if SERVICE_HAS_${feature}\n")
    if(NOT checks_text MATCHES "${needed}")
      list(APPEND unchecked "SERVICE_HAS_${feature} (no ${needed})")
    endif()
  endforeach()
endforeach()
if(unchecked)
  list(JOIN unchecked "\n  " unchecked)
  message(FATAL_ERROR "feature macros not held against the build in ${CHECKS}:\n  ${unchecked}")
endif()
list(LENGTH defined count)
message(STATUS "${count} feature macros, each held against the build")
