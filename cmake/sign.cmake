# Run by `cmake --install` (and so by cpack) after provctl.exe is installed: signs the installed
# file in place with Authenticode, SHA-256, through osslsigncode, and writes the detached
# signature (PKCS#7) beside the release. The key's password is read from a file, never given on a
# command line. Set by the build: osslsigncode, sign_pkcs12 or sign_cert and sign_key,
# sign_password_file, sign_timestamp_url, detached_signature.
set(exe "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/provctl.exe")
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
# A signing time of its own makes the signature, and so the zip, the same bytes on every signing.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  list(APPEND arguments -time "$ENV{SOURCE_DATE_EPOCH}")
endif()
file(REMOVE "${exe}.signed")
execute_process(COMMAND "${osslsigncode}" ${arguments} -in "${exe}" -out "${exe}.signed"
                RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE reason)
if(failed)
  file(REMOVE "${exe}.signed")
  message(FATAL_ERROR "Signing provctl.exe failed: ${reason}")
endif()
file(RENAME "${exe}.signed" "${exe}")
file(REMOVE "${detached_signature}")
execute_process(COMMAND "${osslsigncode}" extract-signature -in "${exe}"
                        -out "${detached_signature}"
                RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE reason)
if(failed)
  message(FATAL_ERROR "Extracting the signature of provctl.exe failed: ${reason}")
endif()
