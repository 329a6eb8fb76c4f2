# Doxygen's input filter for the Markdown pages (the README, the changelog, docs/), so that what
# works on a repository's web page works in the API reference too. Called by doxygen as
#   cmake -DROOT=<path from the HTML folder to the source tree> -P DoxygenMarkdown.cmake <file>
# it prints the file with
#   - a label on each heading below the title, the anchor GitHub gives it (lower case, spaces to
#     dashes, other punctuation dropped), which `[...](#anchor)` links name;
#   - each relative link to a file that is not a page of its own (LICENSE) led from the HTML
#     folder back to the source tree; links to Markdown files stay, doxygen resolves them to pages.
# Fenced code blocks pass unchanged.
math(EXPR last "${CMAKE_ARGC} - 1")
set(input "${CMAKE_ARGV${last}}")
file(READ "${input}" text)
string(REPLACE ";" "\\;" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(out "")
set(in_code FALSE)
set(seen_title FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*```")
    if(in_code)
      set(in_code FALSE)
    else()
      set(in_code TRUE)
    endif()
  elseif(NOT in_code)
    if(line MATCHES "^(#+) (.*)$")
      if(seen_title)
        string(TOLOWER "${CMAKE_MATCH_2}" slug)
        string(REGEX REPLACE "[^a-z0-9 _-]" "" slug "${slug}")
        string(REPLACE " " "-" slug "${slug}")
        string(APPEND line " {#${slug}}")
      endif()
      set(seen_title TRUE)
    endif()
    string(REGEX REPLACE "\\]\\(([A-Za-z0-9_][A-Za-z0-9_./-]*)\\)" "](\\1@LINK@)" line "${line}")
    while(line MATCHES "\\]\\(([^)@]*)@LINK@\\)")
      set(target "${CMAKE_MATCH_1}")
      if(target MATCHES "\\.md$" OR target MATCHES "^[a-z]+:")
        string(REPLACE "](${target}@LINK@)" "](${target})" line "${line}")
      else()
        string(REPLACE "](${target}@LINK@)" "](${ROOT}/${target})" line "${line}")
      endif()
    endwhile()
  endif()
  string(APPEND out "${line}\n")
endforeach()
string(REGEX REPLACE "\n$" "" out "${out}")
file(WRITE /dev/stdout "${out}")
