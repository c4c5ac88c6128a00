# The date a document was last changed, as mdoc's .Dd writes it ("December 20, 2026"): that of
# the last commit that touched it (in another account's checkout too), or, outside a checkout, of
# the file itself. Read when the build is configured, so no one keeps it by hand.
include(${CMAKE_CURRENT_LIST_DIR}/git_in_source.cmake)
function(page_date file out)
  git_in_source(day log -1 --format=%cs -- ${file})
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
