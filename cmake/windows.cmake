# The tool links the real bcrypt; tests load the scripted bcrypt.dll beside it instead.
add_executable(provctl)
target_link_libraries(provctl PRIVATE provctl_tool bcrypt)

# The manifest and the version resource carry the project's version.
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
endif()

# The scripted platform as a bcrypt.dll exporting the seven functions.
add_library(cng_scripted SHARED scripted/bcrypt.def)
target_link_libraries(cng_scripted PRIVATE cng_scripted_objects)
set_target_properties(cng_scripted PROPERTIES OUTPUT_NAME bcrypt PREFIX "")
if(NOT MSVC)
  target_link_options(cng_scripted PRIVATE -static)
endif()

# The release: the program, the administrators' text and the licence, with a SHA-256 beside it.
install(TARGETS provctl RUNTIME DESTINATION .)
configure_file(doc/README.txt.in README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt LICENSE DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME provctl-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)
