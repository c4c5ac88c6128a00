# Run by cpack once the zip is made (CPACK_POST_BUILD_SCRIPTS, after normalize_zip.cmake): builds
# the Windows Installer package beside the zip from the very files packed into it, with msitools.
# wixl compiles cmake/provctl.wxs for x64; msibuild gives provctl.exe its file version, which wixl
# leaves empty, takes away its file hash, which Windows Installer keeps for unversioned files
# only, and gives a long name its short name; normalize_msi.py sets the summary times to
# SOURCE_DATE_EPOCH and the package code to one derived from the content. The files go into the
# cabinet with that time as theirs too, so the same files give the same MSI wherever they are
# built. Without SOURCE_DATE_EPOCH the time is the one
# strip-nondeterminism gives the zip's entries, 1980-01-01 12:01 UTC.
#
# Signed as provctl.exe is, when the release is (cmake/sign.cmake); the MSI is put in place only
# once it is complete, and the earlier one is gone before the work starts, so a failure leaves
# none. The last line says whether the release is signed, and with whose certificate: cpack does
# not show the install step's own lines.
set(msi_name "${CPACK_PACKAGE_FILE_NAME}.msi")
set(msi "${CPACK_PACKAGE_DIRECTORY}/${msi_name}")
file(REMOVE "${msi}" "${msi}.sha256")

list(GET CPACK_PROVCTL_TOOLS 0 wixl)
list(GET CPACK_PROVCTL_TOOLS 1 msibuild)
list(GET CPACK_PROVCTL_TOOLS 2 python)
foreach(tool wixl msibuild python)
  if(NOT ${tool})
    file(REMOVE ${CPACK_PACKAGE_FILES} "${CPACK_PROVCTL_DETACHED_SIGNATURE}")
    message(FATAL_ERROR "The MSI needs wixl and msibuild (the Debian packages wixl and msitools, "
                        "listed in cmake/packages.txt) and Python 3; ${tool} was not found when "
                        "this tree was configured.")
  endif()
endforeach()

if("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(epoch 315576060)
endif()

# A release without its MSI is no release: a failure takes this run's zip and the detached
# signature away too, before cpack would copy the zip out. cpack (3.25) goes on after a post-build
# script's error and then finds no zip to copy: its message says why.
set(failure_note "\nThe zip of this run is taken away with it, which cpack reports next as "
                 "\"Problem copying the package\".")
string(CONCAT failure_note ${failure_note})
function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${work}" RESULT_VARIABLE failed
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    file(REMOVE ${CPACK_PACKAGE_FILES} "${CPACK_PROVCTL_DETACHED_SIGNATURE}")
    string(STRIP "${out}\n${err}" said)
    message(FATAL_ERROR "${what} failed (${failed}):\n${said}${failure_note}")
  endif()
endfunction()

# A folder of its own, holding copies of the zip's files with the one time; wixl takes the
# files' paths relative to the folder it runs in.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/msi")
file(REMOVE_RECURSE "${work}")
file(COPY "${CPACK_TEMPORARY_DIRECTORY}/" DESTINATION "${work}/stage")
file(GLOB staged "${work}/stage/*")
run("Setting the time of the MSI's files" touch -d "@${epoch}" ${staged})

set(built "${work}/${msi_name}")
# gcab, which wixl writes the cabinet with, gives each file its time in the local time zone.
run("wixl" ${CMAKE_COMMAND} -E env TZ=UTC "${wixl}" -a x64 -o "${built}"
    -D Stage=stage -D "Version=${CPACK_PROVCTL_VERSION}"
    -D "ProductCode=${CPACK_PROVCTL_PRODUCT_CODE}" -D "UpgradeCode=${CPACK_PROVCTL_UPGRADE_CODE}"
    -D "Manufacturer=${CPACK_PROVCTL_MANUFACTURER}" -D "Description=${CPACK_PROVCTL_DESCRIPTION}"
    "${CPACK_PROVCTL_SOURCE_DIR}/cmake/provctl.wxs")
# The version and language its version resource gives.
set(file_version "Version = '${CPACK_PROVCTL_VERSION}.0', Language = '1033'")
set(queries -q "UPDATE File SET ${file_version} WHERE File = 'provctl.exe'"
            -q "DELETE FROM MsiFileHash WHERE File_ = 'provctl.exe'")
# A name that is no 8.3 name is given as short|long, as the File table's rule is (ICE03); wixl
# writes the long name alone. The short name is made as Windows makes one: the first six letters
# of the name, ~ and a number that no other name of the folder has, and three of the extension.
set(short_pattern "^[A-Z0-9_-]+(\\.[A-Z0-9_-]+)?$")
set(taken)
set(long_names)
foreach(path IN LISTS staged)
  get_filename_component(name "${path}" NAME)
  string(TOUPPER "${name}" upper)
  string(REGEX MATCH "^[^.]*" stem "${upper}")
  string(REGEX MATCH "\\.[^.]*$" extension "${upper}")
  string(LENGTH "${stem}" stem_length)
  string(LENGTH "${extension}" extension_length)
  if(upper MATCHES "${short_pattern}" AND stem_length LESS_EQUAL 8 AND
     extension_length LESS_EQUAL 4)
    list(APPEND taken "${upper}")
  else()
    list(APPEND long_names "${name}")
  endif()
endforeach()
foreach(name IN LISTS long_names)
  get_filename_component(stem "${name}" NAME_WLE)
  get_filename_component(extension "${name}" LAST_EXT)
  foreach(part stem extension)
    string(TOUPPER "${${part}}" ${part})
    string(REGEX REPLACE "[^A-Z0-9_-]" "" ${part} "${${part}}")
  endforeach()
  string(SUBSTRING "${stem}" 0 6 stem)
  string(SUBSTRING "${extension}" 0 3 extension)
  if(NOT extension STREQUAL "")
    set(extension ".${extension}")
  endif()
  set(number 0)
  set(at 0)
  while(NOT at EQUAL -1)
    math(EXPR number "${number} + 1")
    set(short "${stem}~${number}${extension}")
    list(FIND taken "${short}" at)
  endwhile()
  list(APPEND taken "${short}")
  list(APPEND queries -q "UPDATE File SET FileName = '${short}|${name}' WHERE FileName = '${name}'")
endforeach()
run("msibuild" "${msibuild}" "${built}" ${queries})
run("normalize_msi.py" "${python}" "${CPACK_PROVCTL_SOURCE_DIR}/cmake/normalize_msi.py" "${built}"
    "${epoch}")

if(CPACK_PROVCTL_SIGN)
  set(sign_file "${built}")
  set(osslsigncode "${CPACK_PROVCTL_OSSLSIGNCODE}")
  set(openssl "${CPACK_PROVCTL_OPENSSL}")
  foreach(variable subject pkcs12 cert key password_file timestamp_url time)
    string(TOUPPER "${variable}" setting)
    set(sign_${variable} "${CPACK_PROVCTL_SIGN_${setting}}")
  endforeach()
  set(release_outputs "${msi}" "${msi}.sha256")
  set(lost_on_failure ${CPACK_PACKAGE_FILES} "${CPACK_PROVCTL_DETACHED_SIGNATURE}")
  unset(detached_signature)
  include("${CMAKE_CURRENT_LIST_DIR}/sign.cmake")
endif()
file(RENAME "${built}" "${msi}")
file(SHA256 "${msi}" digest)
file(WRITE "${msi}.sha256" "${digest}  ${msi_name}\n")

# A signing variable set in the environment counts only from the next configure on.
set(unheeded)
foreach(variable PKCS12 CERT KEY PASSWORD_FILE TIMESTAMP_URL TIME)
  if(DEFINED ENV{PROVCTL_SIGN_${variable}} AND
     NOT "$ENV{PROVCTL_SIGN_${variable}}" STREQUAL "${CPACK_PROVCTL_SIGN_${variable}}")
    list(APPEND unheeded PROVCTL_SIGN_${variable})
  endif()
endforeach()
if(unheeded)
  list(JOIN unheeded ", " unheeded)
  string(CONCAT unheeded "; the environment's ${unheeded} differs from this tree's and counts "
                "only once the tree is configured again")
endif()
if(CPACK_PROVCTL_SIGN)
  message(STATUS "${CPACK_PACKAGE_FILE_NAME}: signed with the certificate of "
                 "${CPACK_PROVCTL_SIGN_SUBJECT}, provctl.exe and ${msi_name}${unheeded}")
else()
  message(STATUS "${CPACK_PACKAGE_FILE_NAME}: NOT signed, provctl.exe and ${msi_name}: this tree "
                 "was configured without a certificate${unheeded}")
endif()
