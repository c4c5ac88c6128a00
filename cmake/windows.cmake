# The tool links the real bcrypt; tests load the scripted bcrypt.dll beside it instead.
add_executable(provctl)
target_link_libraries(provctl PRIVATE provctl_tool bcrypt)
if(MSVC)
  # CMake merges a listed manifest into the one the linker embeds.
  target_sources(provctl PRIVATE cli/provctl.manifest)
else()
  enable_language(RC)
  target_sources(provctl PRIVATE cli/provctl.rc)
  set_source_files_properties(cli/provctl.rc PROPERTIES OBJECT_DEPENDS
                              ${PROJECT_SOURCE_DIR}/cli/provctl.manifest)
  # One file that runs on a stock Windows: no MinGW runtime DLLs beside it.
  target_link_options(provctl PRIVATE -static $<$<CONFIG:Release>:-s>)
endif()

# The scripted platform as a bcrypt.dll exporting the seven functions.
add_library(cng_scripted SHARED scripted/bcrypt.def)
target_link_libraries(cng_scripted PRIVATE cng_scripted_objects)
set_target_properties(cng_scripted PROPERTIES OUTPUT_NAME bcrypt PREFIX "")
if(NOT MSVC)
  target_link_options(cng_scripted PRIVATE -static)
endif()

install(TARGETS provctl RUNTIME DESTINATION .)
install(FILES README.md DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME provctl-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
