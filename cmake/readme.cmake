# Writes README.txt beside provctl.exe once provctl.exe is in place, after any signing: run by
# `cmake --install` (and so by cpack). It gives the file's SHA-256, as a download is checked, and
# its Authenticode hashes, as AppLocker's and App Control's hash rules match it. Set by the caller:
# exe, the installed provctl.exe; template, README.txt as configured; osslsigncode; openssl.
#
# The Authenticode digest is osslsigncode's own, the one it would put into a signature: it is held
# in the content osslsigncode would sign (the SpcIndirectDataContent), as the one OCTET STRING of
# the digest's length, which openssl prints. A signature does not change it.
get_filename_component(folder "${exe}" DIRECTORY)
set(readme "${folder}/README.txt")
file(SHA256 "${exe}" digest)
file(READ "${template}" text)
string(REPLACE "\${PROVCTL_EXE_SHA256}" "${digest}" text "${text}")
foreach(algorithm sha256 sha1)
  set(content "${exe}.${algorithm}.spc")
  execute_process(COMMAND "${osslsigncode}" extract-data -h ${algorithm} -in "${exe}"
                          -out "${content}"
                  RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
  set(parsed "")
  if(NOT failed)
    execute_process(COMMAND "${openssl}" asn1parse -inform DER -in "${content}"
                    RESULT_VARIABLE failed OUTPUT_VARIABLE parsed ERROR_VARIABLE said)
  endif()
  file(REMOVE "${content}")
  if(algorithm STREQUAL sha256)
    set(length 64)
  else()
    set(length 40)
  endif()
  string(REGEX MATCHALL "OCTET STRING +\\[HEX DUMP\\]:[0-9A-F]+" strings "${parsed}")
  set(authenticode "")
  foreach(candidate IN LISTS strings)
    string(REGEX REPLACE ".*:" "" candidate "${candidate}")
    string(LENGTH "${candidate}" candidate_length)
    if(candidate_length EQUAL length)
      string(TOLOWER "${candidate}" authenticode)
    endif()
  endforeach()
  if(failed OR authenticode STREQUAL "")
    file(REMOVE "${readme}")
    string(STRIP "${said}" said)
    message(FATAL_ERROR "The Authenticode ${algorithm} hash of provctl.exe could not be "
                        "computed: ${said}")
  endif()
  string(TOUPPER "${algorithm}" name)
  string(REPLACE "\${PROVCTL_EXE_AUTHENTICODE_${name}}" "${authenticode}" text "${text}")
endforeach()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${readme}" "${text}")
