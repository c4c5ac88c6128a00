# Run by `cmake --install` (and so by cpack) after provctl.exe is installed: signs the installed
# file in place with Authenticode, SHA-256, through osslsigncode, and writes the detached
# signature (PKCS#7) beside the release. The key's password is read from a file, never given on a
# command line. Set by the build: osslsigncode, sign_subject, sign_pkcs12 or sign_cert and
# sign_key, sign_password_file, sign_timestamp_url, sign_time, detached_signature and
# release_outputs, what a signing replaces.
set(exe "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/provctl.exe")
# Whatever happens next, no signature or package of an earlier signing is left to be taken for
# this one's, nor the README.txt beside provctl.exe that says it is signed and gives its hash:
# README.txt is written again once the signing has succeeded.
file(REMOVE ${release_outputs} "${exe}.signed" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/README.txt")
message(STATUS "Signing provctl.exe with the certificate of ${sign_subject}")

set(arguments sign -h sha256 -n provctl)
if(sign_pkcs12)
  list(APPEND arguments -pkcs12 "${sign_pkcs12}")
else()
  list(APPEND arguments -certs "${sign_cert}" -key "${sign_key}")
endif()
if(sign_password_file)
  list(APPEND arguments -readpass "${sign_password_file}")
endif()
if(sign_timestamp_url)
  list(APPEND arguments -ts "${sign_timestamp_url}")
endif()
# The signing time is now, unless a fixed one is asked for (checked against the certificate's
# validity when the build was configured): then two signings give the same bytes.
if(NOT sign_time STREQUAL "")
  list(APPEND arguments -time "${sign_time}")
endif()

function(run_osslsigncode what)
  execute_process(COMMAND "${osslsigncode}" ${ARGN}
                  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    file(REMOVE ${release_outputs} "${exe}.signed")
    string(STRIP "${out}\n${err}" said)
    message(FATAL_ERROR "${what} failed (osslsigncode exit status ${failed}):\n${said}")
  endif()
endfunction()

run_osslsigncode("Signing provctl.exe" ${arguments} -in "${exe}" -out "${exe}.signed")
file(RENAME "${exe}.signed" "${exe}")
run_osslsigncode("Extracting the signature of provctl.exe" extract-signature -in "${exe}"
                 -out "${detached_signature}")
