# Signs one file of the release in place with Authenticode, SHA-256, through osslsigncode: run by
# `cmake --install` (and so by cpack) once provctl.exe is installed, and by cmake/msi.cmake once
# the MSI is built. The key's password is read from a file, never given on a command line. Set by
# the caller: sign_file, the file to sign; osslsigncode, sign_subject, sign_pkcs12 or sign_cert and
# sign_key, sign_password_file, sign_timestamp_url, sign_time; openssl; release_outputs, what a
# signing replaces; lost_on_failure, what a failure takes away besides; detached_signature, where
# the signature (PKCS#7) is written as well, if anywhere; and failure_note, what a failure's
# message adds, if anything.
get_filename_component(sign_name "${sign_file}" NAME)
# Whatever happens next, nothing of an earlier signing is left to be taken for this one's.
file(REMOVE ${release_outputs} "${sign_file}.signed")
message(STATUS "Signing ${sign_name} with the certificate of ${sign_subject}")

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
    file(REMOVE ${release_outputs} ${lost_on_failure} "${sign_file}.signed")
    string(STRIP "${out}\n${err}" said)
    message(FATAL_ERROR "${what} failed (osslsigncode exit status ${failed}):\n${said}"
                        "${failure_note}")
  endif()
endfunction()

run_osslsigncode("Signing ${sign_name}" ${arguments} -in "${sign_file}" -out "${sign_file}.signed")
# What was signed is verified as Windows would, against the certificate's own chain as the files
# now give it, before it takes the unsigned file's place: osslsigncode refuses a certificate whose
# extended key usage does not allow code signing, as Windows does, and a chain that does not reach
# its root.
set(failed 0)
if(sign_pkcs12)
  set(chain "${sign_file}.chain.pem")
  if(sign_password_file)
    set(password -passin "file:${sign_password_file}")
  else()
    set(password -passin pass:)
  endif()
  execute_process(COMMAND "${openssl}" pkcs12 -in "${sign_pkcs12}" -nokeys ${password}
                          -out "${chain}"
                  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
else()
  set(chain "${sign_cert}")
endif()
if(NOT failed)
  execute_process(COMMAND "${osslsigncode}" verify -CAfile "${chain}" -in "${sign_file}.signed"
                  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
if(sign_pkcs12)
  file(REMOVE "${chain}")
endif()
if(failed)
  file(REMOVE ${release_outputs} ${lost_on_failure} "${sign_file}.signed")
  # osslsigncode's verdict, without the certificates and digests it lists on the way.
  string(REGEX MATCHALL "[^\n]*([Ff]ail|[Ee]rror|[Uu]nsupported)[^\n]*" verdicts "${out}\n${err}")
  list(REMOVE_ITEM verdicts "Failed")
  list(JOIN verdicts "\n" said)
  # The files may have changed since the configure checked them: the subject checked then is not
  # named.
  if(said MATCHES "certificate purpose")
    set(why "the certificate in ${sign_pkcs12}${sign_cert} may not sign code: its extended key "
            "usage does not allow code signing")
  else()
    set(why "the signature does not verify against the certificate's chain, given with it")
  endif()
  string(CONCAT why ${why})
  message(FATAL_ERROR "Verifying the signature of ${sign_name} failed (osslsigncode exit status "
                      "${failed}): ${why}.\n${said}${failure_note}")
endif()
file(RENAME "${sign_file}.signed" "${sign_file}")
if(detached_signature)
  run_osslsigncode("Extracting the signature of ${sign_name}" extract-signature -in "${sign_file}"
                   -out "${detached_signature}")
endif()
