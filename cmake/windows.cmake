# Windows Installer tells one version from another by the first three fields of ProductVersion
# alone, major and minor at most 255 and build at most 65535: an MSI of 1.0.0.1 would install
# beside 1.0.0 as a second product, and 1.0.0 would go back over it without a word.
if(NOT PROJECT_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "project(VERSION ${PROJECT_VERSION}): a Windows Installer upgrade compares "
                      "only the first three fields, major.minor.build; give exactly three.")
endif()
if(CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65535)
  message(FATAL_ERROR "project(VERSION ${PROJECT_VERSION}): Windows Installer takes a major and "
                      "a minor version of at most 255 and a build of at most 65535.")
endif()

# The tool calls the real bcrypt.dll, imported lazily: the loader would resolve an ordinary import
# before main, searching the executable's own folder first; loaded at its first call, it comes from
# the system folder alone (cli/dll_search_windows.cpp). Tests put the scripted bcrypt.dll into the
# system folder of their Wine prefix.
add_executable(provctl)
if(MSVC)
  target_link_libraries(provctl PRIVATE provctl_tool bcrypt delayimp)
  # The loader then also takes the DLLs bcrypt.dll itself imports from the system folder alone.
  target_link_options(provctl PRIVATE /DELAYLOAD:bcrypt.dll /DEPENDENTLOADFLAG:0x800)
else()
  # The seven functions the tool calls, by the names bcrypt.dll exports them; the scripted
  # platform exports the same.
  # dlltool leaves two empty temporary files behind on every run: in a folder of the build's own,
  # removed after it, and not in /tmp.
  set(bcrypt_delayed ${PROJECT_BINARY_DIR}/libbcrypt-delayed.a)
  set(dlltool_tmp ${PROJECT_BINARY_DIR}/dlltool-tmp)
  add_custom_command(OUTPUT ${bcrypt_delayed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dlltool_tmp}
    COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${dlltool_tmp}
            ${CMAKE_DLLTOOL} --input-def ${PROJECT_SOURCE_DIR}/scripted/bcrypt.def
            --dllname bcrypt.dll --output-delaylib ${bcrypt_delayed}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dlltool_tmp}
    DEPENDS ${PROJECT_SOURCE_DIR}/scripted/bcrypt.def VERBATIM)
  add_custom_target(bcrypt_delayed DEPENDS ${bcrypt_delayed})
  add_dependencies(provctl bcrypt_delayed)
  target_link_libraries(provctl PRIVATE provctl_tool ${bcrypt_delayed})
endif()
target_compile_definitions(provctl_tool PRIVATE _WIN32_WINNT=0x0A00)

# The manifest and the version resource carry the project's version; the version resource and
# the MSI name the publisher as the copyright does.
set(PROVCTL_COMPANY "the provctl developers")
configure_file(cli/provctl.manifest.in cli/provctl.manifest @ONLY)
if(MSVC)
  # CMake merges a listed manifest into the one the linker embeds.
  target_sources(provctl PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/cli/provctl.manifest)
else()
  enable_language(RC)
  configure_file(cli/provctl.rc.in cli/provctl.rc @ONLY)
  target_sources(provctl PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/cli/provctl.rc)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/cli/provctl.rc PROPERTIES
                              OBJECT_DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/cli/provctl.manifest)
  # One file that runs on a stock Windows: no MinGW runtime DLLs beside it. No time stamp and no
  # build path inside, so the same sources give the same bytes wherever they are built.
  target_compile_options(provctl_tool PRIVATE -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                                              -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
  target_link_options(provctl PRIVATE -static -Wl,--no-insert-timestamp $<$<CONFIG:Release>:-s>)
  # What a Windows security review checks, as MSVC sets it by default: stack canaries (/GS),
  # checked string and memory functions, an address space laid out at random (relocations kept),
  # no execution of data, and awareness of Terminal Services. This toolchain has no control-flow
  # guard. The canary is seeded by our own start-up code, not by GCC's libssp, which would load
  # DLLs by the ordinary search before main (cli/stack_guard_windows.cpp); that code, which
  # changes the canary, is itself built without it.
  target_compile_options(provctl_tool PRIVATE -fstack-protector-strong -D_FORTIFY_SOURCE=2)
  target_sources(provctl PRIVATE cli/stack_guard_windows.cpp)
  set_source_files_properties(cli/stack_guard_windows.cpp PROPERTIES
                              COMPILE_OPTIONS -fno-stack-protector)
  target_link_options(provctl PRIVATE -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat
                      -Wl,--tsaware)
endif()

# The scripted platform as a bcrypt.dll exporting the seven functions.
add_library(cng_scripted SHARED scripted/bcrypt.def)
target_link_libraries(cng_scripted PRIVATE cng_scripted_objects)
# Not beside provctl.exe, where nothing of it may be loaded from.
set_target_properties(cng_scripted PROPERTIES OUTPUT_NAME bcrypt PREFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/scripted)
if(NOT MSVC)
  target_link_options(cng_scripted PRIVATE -static)
endif()

# Signing the release (cmake/signing.cmake): settled and checked on every configure. Without a
# certificate the release is built unsigned, and its README.txt says so.
include(cmake/signing.cmake)
set(release_name provctl-${PROJECT_VERSION}-win64)
# The Windows Installer package beside the zip (cmake/msi.cmake). The UpgradeCode names provctl to
# Windows Installer for good: every version's MSI carries this one, which is how each finds and
# replaces the one before. Never change it. Each version is a product of its own, whose code
# follows from the version; README.txt gives it for detection and removal.
set(PROVCTL_MSI_UPGRADE_CODE 87199DA9-FA3F-4BD5-A071-2C7EEAA49BFC)
string(UUID PROVCTL_MSI_PRODUCT_CODE NAMESPACE ${PROVCTL_MSI_UPGRADE_CODE}
       NAME "provctl ${PROJECT_VERSION}" TYPE SHA1 UPPER)
set(PROVCTL_MSI_PRODUCT_CODE "{${PROVCTL_MSI_PRODUCT_CODE}}")
if(PROVCTL_SIGN)
  set(PROVCTL_SIGNATURE_NOTE [=[provctl.exe carries an Authenticode signature (SHA-256), and so does
@release_name@.msi. To check them, in PowerShell (the same for the MSI):

  Get-AuthenticodeSignature .\provctl.exe

Status must read "Valid", and SignerCertificate must name the publisher you
expect. The signature of provctl.exe is also published beside the zip as
@release_name@.exe.sig (PKCS#7).]=])
  string(CONFIGURE "${PROVCTL_SIGNATURE_NOTE}" PROVCTL_SIGNATURE_NOTE @ONLY)
else()
  set(PROVCTL_SIGNATURE_NOTE [=[This build of provctl.exe, and its MSI, are not signed: check
the zip or the MSI against its SHA-256 before you use it, as above.
Get-AuthenticodeSignature reports "NotSigned".]=])
endif()

# The release: the program, the administrators' text and the licence, with a SHA-256 beside it.
install(TARGETS provctl RUNTIME DESTINATION .)
# What a signing would replace, so that a failed or a switched-off one leaves none of it behind:
# the detached signature, and the zip, the MSI and their checksums where `--target package` writes
# them.
set(release_outputs ${PROJECT_BINARY_DIR}/${release_name}.exe.sig)
foreach(suffix .zip .zip.sha256 .msi .msi.sha256 .cdx.json)
  list(APPEND release_outputs ${PROJECT_BINARY_DIR}/${release_name}${suffix})
endforeach()
if(PROVCTL_SIGN)
  # README.txt beside provctl.exe goes too: it says the file is signed and gives its hash, and is
  # written again only once the signing has succeeded.
  install(CODE "
    set(sign_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/provctl.exe\")
    set(osslsigncode [==[${OSSLSIGNCODE}]==])
    set(sign_subject [==[${PROVCTL_SIGN_SUBJECT}]==])
    set(sign_pkcs12 [==[${PROVCTL_SIGN_PKCS12}]==])
    set(sign_cert [==[${PROVCTL_SIGN_CERT}]==])
    set(sign_key [==[${PROVCTL_SIGN_KEY}]==])
    set(sign_password_file [==[${PROVCTL_SIGN_PASSWORD_FILE}]==])
    set(sign_timestamp_url [==[${PROVCTL_SIGN_TIMESTAMP_URL}]==])
    set(sign_time [==[${PROVCTL_SIGN_TIME}]==])
    set(openssl [==[${OPENSSL}]==])
    set(detached_signature [==[${PROJECT_BINARY_DIR}/${release_name}.exe.sig]==])
    set(release_outputs [==[${release_outputs}]==]
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/README.txt\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/sign.cmake\")")
else()
  install(CODE "
    message(STATUS \"provctl.exe is not signed: this build was configured without a certificate\")
    file(REMOVE \"${PROJECT_BINARY_DIR}/${release_name}.exe.sig\")")
endif()
# The note's own lines end as the file's do.
string(REPLACE "\n" "\r\n" PROVCTL_SIGNATURE_NOTE "${PROVCTL_SIGNATURE_NOTE}")
# README.txt names the SHA-256 and the Authenticode hashes of provctl.exe as installed, signed or
# not, so it is finished when provctl.exe is in place, after any signing (cmake/readme.cmake).
# Its title names the version, so its underline is made as long as the title here.
find_program(OSSLSIGNCODE osslsigncode REQUIRED)
find_program(OPENSSL openssl REQUIRED)
set(PROVCTL_README_TITLE "provctl ${PROJECT_VERSION} for Windows")
string(LENGTH "${PROVCTL_README_TITLE}" title_length)
string(REPEAT "=" ${title_length} PROVCTL_README_UNDERLINE)
configure_file(doc/README.txt.in README.txt.in @ONLY NEWLINE_STYLE CRLF)
install(CODE "
  set(exe \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/provctl.exe\")
  set(template [==[${CMAKE_CURRENT_BINARY_DIR}/README.txt.in]==])
  set(osslsigncode [==[${OSSLSIGNCODE}]==])
  set(openssl [==[${OPENSSL}]==])
  include(\"${PROJECT_SOURCE_DIR}/cmake/readme.cmake\")")
# Windows users look for LICENSE.txt, in the line endings of their editors.
configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
# The notices of what the executable statically holds, read from its link map once it is linked.
if(NOT MSVC)
  set(notices ${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
  target_link_options(provctl PRIVATE -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/provctl.map)
  add_custom_command(TARGET provctl POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DMAP=${CMAKE_CURRENT_BINARY_DIR}/provctl.map
            -DBINARY_DIR=${CMAKE_CURRENT_BINARY_DIR} -DOUT=${notices}
            -P ${PROJECT_SOURCE_DIR}/cmake/notices.cmake
    BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/provctl.map ${notices} VERBATIM)
  # Written again whenever the way it is written changes.
  set_property(TARGET provctl APPEND PROPERTY
               LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/notices.cmake)
endif()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt ${notices} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME ${release_name})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# Once the zip is made, the MSI is built from the same files, and signed as provctl.exe was.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/normalize_zip.cmake
    ${PROJECT_SOURCE_DIR}/cmake/msi.cmake)
find_program(WIXL wixl)
find_program(MSIBUILD msibuild)
find_package(Python3 COMPONENTS Interpreter)
set(CPACK_PROVCTL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROVCTL_TOOLS "${WIXL};${MSIBUILD};${Python3_EXECUTABLE}")
set(CPACK_PROVCTL_VERSION ${PROJECT_VERSION})
set(CPACK_PROVCTL_PRODUCT_CODE ${PROVCTL_MSI_PRODUCT_CODE})
set(CPACK_PROVCTL_UPGRADE_CODE "{${PROVCTL_MSI_UPGRADE_CODE}}")
set(CPACK_PROVCTL_MANUFACTURER ${PROVCTL_COMPANY})
set(CPACK_PROVCTL_DESCRIPTION ${PROJECT_DESCRIPTION})
# The signing as this tree was configured for it; the closing line compares the variables with
# the environment's.
set(CPACK_PROVCTL_SIGN ${PROVCTL_SIGN})
set(CPACK_PROVCTL_OSSLSIGNCODE "${OSSLSIGNCODE}")
set(CPACK_PROVCTL_OPENSSL "${OPENSSL}")
foreach(variable SUBJECT PKCS12 CERT KEY PASSWORD_FILE TIMESTAMP_URL TIME)
  set(CPACK_PROVCTL_SIGN_${variable} "${PROVCTL_SIGN_${variable}}")
endforeach()
# The detached signature belongs to a whole release: a failure to build or sign the MSI takes it
# away with the zip.
set(CPACK_PROVCTL_DETACHED_SIGNATURE ${PROJECT_BINARY_DIR}/${release_name}.exe.sig)
# The bill of materials, in the zip and beside it.
include(cmake/sbom.cmake)
include(CPack)
