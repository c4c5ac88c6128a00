# Run by cpack once the zip is made (CPACK_POST_BUILD_SCRIPTS): the same build packed twice gives
# the same bytes. strip-nondeterminism sets every entry's time to SOURCE_DATE_EPOCH, or to its own
# fixed time, and drops the owners and extra fields CPack took from the disk; the checksum beside
# the zip is written again for the bytes that are left.
find_program(strip_nondeterminism strip-nondeterminism REQUIRED)
foreach(zip IN LISTS CPACK_PACKAGE_FILES)
  set(arguments -t zip)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    list(APPEND arguments --timestamp "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  execute_process(COMMAND "${strip_nondeterminism}" ${arguments} "${zip}"
                  RESULT_VARIABLE failed ERROR_VARIABLE reason)
  if(failed)
    message(FATAL_ERROR "strip-nondeterminism ${zip} failed: ${reason}")
  endif()
  file(SHA256 "${zip}" digest)
  get_filename_component(name "${zip}" NAME)
  file(WRITE "${zip}.sha256" "${digest}  ${name}\n")
endforeach()
