# A Debian package of the dynamic build (the deb preset): cpack -G DEB writes
# provctl_<version>_<arch>.deb with the tool, its manual page, the copyright file and a changelog
# as Debian's policy has them, which lintian checks.
find_program(GZIP gzip REQUIRED)
set(PROVCTL_MAINTAINER "provctl developers <provctl-developers@lists.invalid>" CACHE STRING
    "Maintainer of the Debian package, as its control file names them")

# The policy's copyright format, the licence's text from LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${licence}")
set(holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^MIT License\n\n[^\n]+\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n+$" "" licence "${licence}")
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n" "\n " licence " ${licence}")
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${holder}
License: Expat
${licence}
")

# The source's date, which the changelog and every time in the package carry: SOURCE_DATE_EPOCH
# where the packager sets one, the last commit's otherwise (git_in_source reads another account's
# checkout too), and outside a checkout that of CMakeLists.txt, as a source archive gives it.
# Never the build's own.
include(cmake/git_in_source.cmake)
set(source_date "$ENV{SOURCE_DATE_EPOCH}")
if(NOT source_date MATCHES "^[0-9]+$")
  git_in_source(source_date log -1 --format=%ct)
endif()
if(NOT source_date MATCHES "^[0-9]+$")
  file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt source_date "%s" UTC)
endif()
# string(TIMESTAMP) gives SOURCE_DATE_EPOCH's time where it is set.
set(packagerDate "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${source_date})
string(TIMESTAMP release_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${packagerDate}")

# A native package's changelog: the one entry of this version, of the source's date.
file(WRITE ${PROJECT_BINARY_DIR}/debian/changelog
"${PROJECT_NAME} (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${PROVCTL_MAINTAINER}  ${release_date}
")

# Compressed as the policy asks, with no name or time stamp inside: the same sources give the
# same package.
set(compressed ${PROJECT_BINARY_DIR}/debian/provctl.1.gz ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${compressed}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/provctl.1 debian/provctl.1
  COMMAND ${GZIP} -9nf debian/provctl.1
  COMMAND ${GZIP} -9nkf debian/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/provctl.1 ${PROJECT_BINARY_DIR}/debian/changelog
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
add_custom_target(debian_documents ALL DEPENDS ${compressed})
install(FILES ${PROJECT_BINARY_DIR}/debian/provctl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "administer the key storage providers of CNG")
# The policy's lines of at most 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "provctl registers a key storage provider with the configuration of Windows\n"
    "CNG, appends it to the KEY_STORAGE function, takes it out again and lists\n"
    "every registered provider. On Linux it runs on a stand-in configuration\n"
    "store kept in an SQLite file.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PROVCTL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
# The modes and times of what is packed, whatever the umask and the folder (cmake/
# deb_reproducible.cmake).
set(CPACK_PROVCTL_SOURCE_DATE ${source_date})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_reproducible.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_reproducible.cmake)
# The bill of materials beside the package.
include(cmake/sbom.cmake)
include(CPack)
