# Run by cpack around the Debian package (CPACK_PRE_BUILD_SCRIPTS, then CPACK_POST_BUILD_SCRIPTS),
# so that the same sources give the same bytes whoever builds them, wherever and under whatever
# umask. CPack takes each folder's mode, and each member's mode in the outer archive, from the
# disk, where the umask made them; every time in the package is the source's date, which
# debian_package.cmake found (SOURCE_DATE_EPOCH where the packager sets one, the last commit's
# otherwise), unless SOURCE_DATE_EPOCH is set for cpack itself.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_PROVCTL_SOURCE_DATE}")
endif()

if(NOT DEFINED CPACK_PACKAGE_FILES)
  # Before the package is made: the staged folders as Debian's policy has them, 0755.
  file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
  list(APPEND folders "${CPACK_TEMPORARY_DIRECTORY}")
  foreach(folder IN LISTS folders)
    if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
      file(CHMOD "${folder}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
  return()
endif()

# Once it is made: the outer archive's members 0644 with the one time and owner, as
# strip-nondeterminism's ar normalizer (off by default) gives them.
find_program(strip_nondeterminism strip-nondeterminism REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "${strip_nondeterminism}" --normalizers +ar --type ar
                          --timestamp "$ENV{SOURCE_DATE_EPOCH}" "${package}"
                  RESULT_VARIABLE failed ERROR_VARIABLE reason)
  if(failed)
    message(FATAL_ERROR "strip-nondeterminism ${package} failed: ${reason}")
  endif()
endforeach()
