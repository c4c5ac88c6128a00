# Run by cpack once the package is made (CPACK_POST_BUILD_SCRIPTS, cmake/sbom.cmake): writes the
# bill of materials beside it, named after it with .cdx.json for its extension. The zip's is the
# copy it holds; the Debian package's is written here, from the executable as packed. A package
# without its bill of materials is no release: a failure takes this run's package away, before
# cpack would copy it out.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  string(REGEX REPLACE "\\.[a-z]+$" ".cdx.json" name "${name}")
  set(beside "${CPACK_PACKAGE_DIRECTORY}/${name}")
  file(REMOVE "${beside}")
  if(CPACK_PROVCTL_SBOM_INSIDE)
    file(COPY_FILE "${CPACK_TEMPORARY_DIRECTORY}/${CPACK_PROVCTL_SBOM_INSIDE}" "${beside}"
         RESULT failed)
  else()
    set(executable "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PROVCTL_SBOM_EXECUTABLE}")
    execute_process(COMMAND ${CPACK_PROVCTL_SBOM_COMMAND} --executable "${executable}"
                            --out "${beside}"
                    RESULT_VARIABLE failed ERROR_VARIABLE reason)
  endif()
  if(failed)
    file(REMOVE ${CPACK_PACKAGE_FILES})
    message(FATAL_ERROR "The bill of materials ${name} could not be written (${failed}): ${reason}")
  endif()
  # The scripts after this one (the MSI's) take the package files away when they fail: this goes
  # with them.
  list(APPEND CPACK_PACKAGE_FILES "${beside}")
endforeach()
