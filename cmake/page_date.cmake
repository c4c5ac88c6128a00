# The date a document was last changed, as mdoc's .Dd writes it ("December 20, 2026"): that of
# the last commit that touched it, or, outside a checkout, of the file itself. Read when the build
# is configured, so no one keeps it by hand.
function(page_date file out)
  find_package(Git QUIET)
  set(day "")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cs -- ${file}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE day
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT day MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/${file} day "%Y-%m-%d" UTC)
  endif()
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" _ "${day}")
  set(months January February March April May June July August September October November
      December)
  math(EXPR month "${CMAKE_MATCH_2} - 1")
  list(GET months ${month} name)
  math(EXPR dayOfMonth "${CMAKE_MATCH_3}")
  set(${out} "${name} ${dayOfMonth}, ${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
