# Writes OUTPUT, a header holding the text of INPUT as a raw string literal together with
# RELATIVE_PATH, so that code can inspect its own source at compile time.
#   cmake -DINPUT=... -DOUTPUT=... -DRELATIVE_PATH=... -DNAME=... -P EmbedSource.cmake
foreach(required INPUT OUTPUT RELATIVE_PATH NAME)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "EmbedSource.cmake needs -D${required}=...")
  endif()
endforeach()

file(READ "${INPUT}" text)
set(delimiter "embedded_src")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter ')${delimiter}\"'")
endif()

set(header "// Generated from ${RELATIVE_PATH} by EmbedSource.cmake; do not edit.\n")
string(APPEND header "#pragma once\n\n#include <string_view>\n\n")
string(APPEND header "namespace service::tests::embedded {\n\n")
string(APPEND header "inline constexpr std::string_view ${NAME}_path = \"${RELATIVE_PATH}\";\n")
string(APPEND header "inline constexpr std::string_view ${NAME}_text = R\"${delimiter}(")
string(APPEND header "${text}")
string(APPEND header ")${delimiter}\";\n\n}  // namespace service::tests::embedded\n")
file(WRITE "${OUTPUT}" "${header}")
