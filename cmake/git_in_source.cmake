# git run on the source tree, its output stripped into out ("" where git is missing or fails).
# Where another account owns the checkout (root building a developer's tree), git refuses to read
# it unless told the folder is safe. Naming it safe, for this one command, trusts nothing that
# configuring the tree does not: CMake runs the tree's own scripts already.
function(git_in_source out)
  find_package(Git QUIET)
  set(said "")
  if(GIT_FOUND)
    file(REAL_PATH ${PROJECT_SOURCE_DIR} top)
    execute_process(COMMAND ${GIT_EXECUTABLE} -c safe.directory=${top} ${ARGN}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE said
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(${out} "${said}" PARENT_SCOPE)
endfunction()
