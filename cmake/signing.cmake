# Whether the release is signed, and with what, settled and checked at every configure: a signing
# that cannot work stops here with the reason, and the configure says what it will do.
#
# A code-signing certificate and its key, as a PKCS#12 file or as PEM files, a file holding the
# key's password, a time-stamp server and a fixed signing time, from these cache variables or the
# environment variables of the same names. Sets PROVCTL_SIGN (ON or OFF) and, when ON,
# PROVCTL_SIGN_SUBJECT, PROVCTL_SIGN_NOT_AFTER, OSSLSIGNCODE and OPENSSL.
set(PROVCTL_SIGN_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file with the certificate and key that sign provctl.exe")
set(PROVCTL_SIGN_CERT "" CACHE FILEPATH
    "PEM file with the signing certificate and its chain (with PROVCTL_SIGN_KEY)")
set(PROVCTL_SIGN_KEY "" CACHE FILEPATH "PEM file with the signing key")
set(PROVCTL_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the password of the signing key")
set(PROVCTL_SIGN_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 time-stamp server to stamp the signature, if any")
set(PROVCTL_SIGN_TIME "" CACHE STRING
    "A fixed signing time, in seconds since 1970 (UTC), for signatures that are the same bytes")

# The environment is read on every configure: a variable set there, even to nothing, replaces the
# tree's value, unless this very configure changed that value with -D.
foreach(variable PKCS12 CERT KEY PASSWORD_FILE TIMESTAMP_URL TIME)
  set(variable PROVCTL_SIGN_${variable})
  if(DEFINED ENV{${variable}} AND "${${variable}}" STREQUAL "${PROVCTL_SETTLED_${variable}}")
    set_property(CACHE ${variable} PROPERTY VALUE "$ENV{${variable}}")
  endif()
  set(PROVCTL_SETTLED_${variable} "${${variable}}" CACHE INTERNAL "")
endforeach()

# The reason may come in several pieces, joined as they are.
function(signing_failed)
  string(CONCAT reason ${ARGV})
  message(FATAL_ERROR "Signing provctl.exe: ${reason}")
endfunction()

if(PROVCTL_SIGN_PKCS12 AND (PROVCTL_SIGN_CERT OR PROVCTL_SIGN_KEY))
  signing_failed("PROVCTL_SIGN_PKCS12 and PROVCTL_SIGN_CERT or PROVCTL_SIGN_KEY are both given; "
                 "give one of the two ways.")
elseif(PROVCTL_SIGN_CERT AND NOT PROVCTL_SIGN_KEY)
  signing_failed("PROVCTL_SIGN_CERT is given without its key; set PROVCTL_SIGN_KEY as well, or "
                 "empty both to build unsigned.")
elseif(PROVCTL_SIGN_KEY AND NOT PROVCTL_SIGN_CERT)
  signing_failed("PROVCTL_SIGN_KEY is given without its certificate; set PROVCTL_SIGN_CERT as "
                 "well, or empty both to build unsigned.")
endif()

if(NOT PROVCTL_SIGN_PKCS12 AND NOT PROVCTL_SIGN_CERT)
  set(PROVCTL_SIGN OFF)
  message(STATUS "provctl.exe will not be signed: no PROVCTL_SIGN_PKCS12, nor PROVCTL_SIGN_CERT "
                 "with PROVCTL_SIGN_KEY")
  return()
endif()
set(PROVCTL_SIGN ON)

foreach(variable PROVCTL_SIGN_PKCS12 PROVCTL_SIGN_CERT PROVCTL_SIGN_KEY
                 PROVCTL_SIGN_PASSWORD_FILE)
  if(${variable} AND NOT EXISTS "${${variable}}")
    signing_failed("${variable} names ${${variable}}, which does not exist.")
  endif()
endforeach()
if(NOT PROVCTL_SIGN_TIME STREQUAL "" AND NOT PROVCTL_SIGN_TIME MATCHES "^[0-9]+$")
  signing_failed("PROVCTL_SIGN_TIME is \"${PROVCTL_SIGN_TIME}\", not a number of seconds.")
endif()
find_program(OSSLSIGNCODE osslsigncode REQUIRED)
find_program(OPENSSL openssl REQUIRED)
find_program(DATE date REQUIRED)

# The signing certificate, read as osslsigncode will read it; the key's password only ever in its
# file.
if(PROVCTL_SIGN_PASSWORD_FILE)
  set(password -passin "file:${PROVCTL_SIGN_PASSWORD_FILE}")
else()
  set(password -passin pass:)
endif()
set(certificate_file ${PROJECT_BINARY_DIR}/CMakeFiles/signing-certificate.pem)
if(PROVCTL_SIGN_PKCS12)
  set(source ${PROVCTL_SIGN_PKCS12})
  execute_process(COMMAND ${OPENSSL} pkcs12 -in ${PROVCTL_SIGN_PKCS12} -nokeys -clcerts ${password}
                          -out ${certificate_file}
                  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE reason)
  if(failed)
    signing_failed("${PROVCTL_SIGN_PKCS12} cannot be read with the password given: ${reason}")
  endif()
else()
  set(source ${PROVCTL_SIGN_CERT})
  configure_file(${PROVCTL_SIGN_CERT} ${certificate_file} COPYONLY)
  execute_process(COMMAND ${OPENSSL} pkey -in ${PROVCTL_SIGN_KEY} ${password} -pubout
                  RESULT_VARIABLE failed OUTPUT_VARIABLE key_public ERROR_VARIABLE reason)
  if(failed)
    signing_failed("${PROVCTL_SIGN_KEY} cannot be read with the password given: ${reason}")
  endif()
  execute_process(COMMAND ${OPENSSL} x509 -in ${certificate_file} -noout -pubkey
                  RESULT_VARIABLE failed OUTPUT_VARIABLE certificate_public ERROR_VARIABLE reason)
  if(NOT failed AND NOT key_public STREQUAL certificate_public)
    signing_failed("${PROVCTL_SIGN_KEY} is not the key of the certificate in "
                   "${PROVCTL_SIGN_CERT}.")
  endif()
endif()
execute_process(COMMAND ${OPENSSL} x509 -in ${certificate_file} -noout -subject -startdate
                        -enddate -nameopt RFC2253
                RESULT_VARIABLE failed OUTPUT_VARIABLE fields ERROR_VARIABLE reason)
if(failed)
  signing_failed("${source} holds no certificate that can be read: ${reason}")
endif()
string(REGEX MATCH "subject=([^\n]*)" _ "${fields}")
set(PROVCTL_SIGN_SUBJECT "${CMAKE_MATCH_1}")
string(REGEX MATCH "notBefore=([^\n]*)" _ "${fields}")
set(not_before "${CMAKE_MATCH_1}")
string(REGEX MATCH "notAfter=([^\n]*)" _ "${fields}")
set(PROVCTL_SIGN_NOT_AFTER "${CMAKE_MATCH_1}")
foreach(bound not_before PROVCTL_SIGN_NOT_AFTER)
  execute_process(COMMAND ${DATE} -u -d "${${bound}}" +%s OUTPUT_VARIABLE ${bound}_seconds
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# A certificate whose key usage or extended key usage leaves out code signing signs, but Windows
# refuses the signature: a key usage, where given, must allow digital signatures, and an extended
# key usage, where given, code signing (or any use).
execute_process(COMMAND ${OPENSSL} x509 -in ${certificate_file} -noout
                        -ext keyUsage,extendedKeyUsage
                RESULT_VARIABLE failed OUTPUT_VARIABLE usages ERROR_VARIABLE reason)
if(failed)
  signing_failed("the usages of the certificate in ${source} cannot be read: ${reason}")
endif()
foreach(usage "Key Usage|Digital Signature"
              "Extended Key Usage|Code Signing|Any Extended Key Usage")
  string(REPLACE "|" ";" usage "${usage}")
  list(POP_FRONT usage extension)
  if(usages MATCHES "X509v3 ${extension}:[^\n]*\n *([^\n]*)")
    set(allowed "${CMAKE_MATCH_1}")
    set(signs OFF)
    foreach(needed IN LISTS usage)
      string(FIND "${allowed}" "${needed}" at)
      if(NOT at EQUAL -1)
        set(signs ON)
      endif()
    endforeach()
    if(NOT signs)
      string(TOLOWER "${extension}" extension)
      list(GET usage 0 needed)
      signing_failed("the certificate of ${PROVCTL_SIGN_SUBJECT} in ${source} may not sign code: "
                     "its ${extension} allows ${allowed}, not ${needed}.")
    endif()
  endif()
endforeach()

# A signature made outside the certificate's validity does not verify on Windows. The clock, not
# string(TIMESTAMP), which would give SOURCE_DATE_EPOCH.
execute_process(COMMAND ${DATE} -u +%s OUTPUT_VARIABLE now OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
if(PROVCTL_SIGN_NOT_AFTER_seconds LESS now)
  signing_failed("the certificate of ${PROVCTL_SIGN_SUBJECT} in ${source} expired on "
                 "${PROVCTL_SIGN_NOT_AFTER}.")
endif()
if(PROVCTL_SIGN_TIME STREQUAL "")
  set(signing_time now)
  if(not_before_seconds GREATER now)
    signing_failed("the certificate of ${PROVCTL_SIGN_SUBJECT} in ${source} is not valid before "
                   "${not_before}.")
  endif()
else()
  if(PROVCTL_SIGN_TIME LESS not_before_seconds OR PROVCTL_SIGN_TIME GREATER
                                                   PROVCTL_SIGN_NOT_AFTER_seconds)
    signing_failed("PROVCTL_SIGN_TIME ${PROVCTL_SIGN_TIME} lies outside the validity of the "
                   "certificate of ${PROVCTL_SIGN_SUBJECT}, ${not_before} to "
                   "${PROVCTL_SIGN_NOT_AFTER}.")
  endif()
  set(signing_time "fixed at ${PROVCTL_SIGN_TIME}")
endif()
if(PROVCTL_SIGN_TIMESTAMP_URL)
  set(stamp "time-stamped by ${PROVCTL_SIGN_TIMESTAMP_URL}")
else()
  set(stamp "no time-stamp")
endif()
message(STATUS "provctl.exe will be signed with the certificate of ${PROVCTL_SIGN_SUBJECT} "
               "(${source}), valid until ${PROVCTL_SIGN_NOT_AFTER}; signing time ${signing_time}; "
               "${stamp}")
