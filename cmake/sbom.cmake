# The bill of materials of a release (CycloneDX JSON, written by cmake/sbom.py from the link map):
# what provctl holds and loads, each Debian package with its version, licence and package URL.
# Beside the package cpack makes, named after it (.cdx.json), by cmake/sbom_package.cmake.
#
# The zip also holds it, as provctl.cdx.json, written once provctl.exe is in place, after any
# signing, since it gives the SHA-256 of provctl.exe as shipped. The MSI does not install it: it
# is read where a release is taken in, beside the MSI, and a file the MSI installs is one of its
# components for good. The Debian package does not hold it: its shared libraries are packages of
# their own, which the machine upgrades apart from provctl, so the versions it names are the ones
# built against, true of the build and not of an installed machine, where dpkg knows them.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The supplier as the copyright names the holder.
string(REGEX MATCH "Copyright \\(c\\) [0-9]+ ([^.]+)\\." _ "${PROVCTL_COPYRIGHT}")
set(sbom_map ${PROJECT_BINARY_DIR}/provctl.map)
set(sbom_command ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/sbom.py --map ${sbom_map}
    --build-dir ${PROJECT_BINARY_DIR} --source-dir ${PROJECT_SOURCE_DIR}
    --version ${PROJECT_VERSION} --description ${PROJECT_DESCRIPTION}
    --supplier ${CMAKE_MATCH_1})
if(WIN32)
  # The link map is written by the notices' rule (cmake/windows.cmake).
  set(CPACK_PROVCTL_SBOM_INSIDE provctl.cdx.json)
  list(JOIN sbom_command "]==] [==[" quoted)
  install(CODE "
    set(prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    execute_process(COMMAND [==[${quoted}]==] --executable \"\${prefix}/provctl.exe\"
                            --out \"\${prefix}/${CPACK_PROVCTL_SBOM_INSIDE}\"
                    COMMAND_ERROR_IS_FATAL ANY)")
else()
  target_link_options(provctl PRIVATE -Wl,-Map=${sbom_map})
  set(CPACK_PROVCTL_SBOM_COMMAND ${sbom_command} --objdump ${CMAKE_OBJDUMP})
  set(CPACK_PROVCTL_SBOM_EXECUTABLE ${CMAKE_INSTALL_FULL_BINDIR}/provctl)
endif()
# Before the MSI's script, whose line on the signing must be the package step's last.
list(FIND CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/msi.cmake at)
if(at EQUAL -1)
  list(APPEND CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/sbom_package.cmake)
else()
  list(INSERT CPACK_POST_BUILD_SCRIPTS ${at} ${PROJECT_SOURCE_DIR}/cmake/sbom_package.cmake)
endif()
