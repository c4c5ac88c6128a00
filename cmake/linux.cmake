# Without bcrypt.dll, the tool runs on our SQLite-backed stand-in for the CNG configuration.

# A run is mostly process start-up: a static executable skips the dynamic loader and the
# relocation of libstdc++ and SQLite. Tests keep the dynamic one, which valgrind can look into.
option(PROVCTL_STATIC "Link provctl statically, SQLite included" OFF)
if(PROVCTL_STATIC)
  find_library(SQLITE3_ARCHIVE NAMES libsqlite3.a REQUIRED)
  set(sqlite_library ${SQLITE3_ARCHIVE} m)
elseif(PROVCTL_FUZZ)
  include(cmake/fuzz_sqlite.cmake)
else()
  find_package(SQLite3 REQUIRED)
  set(sqlite_library SQLite::SQLite3)
endif()

set(CNG_DEFAULT_STORE "/var/lib/cng/configuration.db" CACHE STRING
    "The machine-wide CNG configuration store the stand-in uses when CNG_STORE is not set")

# Names compare by Unicode's own case data, built into the tool: no locale files at run time.
set(UNICODE_DATA_DIR "/usr/share/unicode" CACHE PATH
    "Where Unicode's UnicodeData.txt and DerivedAge.txt are (Debian's unicode-data)")
# The version is stated where the build is described (the manual page), read here from the same
# data the table is made from; case_table_version holds the two together.
file(STRINGS ${UNICODE_DATA_DIR}/DerivedAge.txt ageHeader LIMIT_COUNT 1)
if(NOT ageHeader MATCHES "^# DerivedAge-([0-9.]+)\\.txt")
  message(FATAL_ERROR "${UNICODE_DATA_DIR}/DerivedAge.txt names no Unicode version")
endif()
set(UNICODE_CASE_VERSION ${CMAKE_MATCH_1})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${UNICODE_DATA_DIR}/DerivedAge.txt)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(case_table ${PROJECT_BINARY_DIR}/generated/unicode_case_table.inc)
add_custom_command(OUTPUT ${case_table}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/make_case_table.py
          ${UNICODE_DATA_DIR} ${case_table}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/make_case_table.py ${UNICODE_DATA_DIR}/UnicodeData.txt
          ${UNICODE_DATA_DIR}/DerivedAge.txt
  COMMENT "Uppercase table from Unicode's data")

add_library(cng_store STATIC
  store/context_functions.cpp
  store/image.cpp
  store/location.cpp
  store/memory.cpp
  store/ownership.cpp
  store/providers.cpp
  store/registry_names.cpp
  store/schema.cpp
  store/statement.cpp
  store/status.cpp
  store/store_path.cpp
  store/transaction.cpp
  store/wide_blob.cpp
  store/writer_lock.cpp
  ${case_table})
target_include_directories(cng_store PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(cng_store PRIVATE ${PROJECT_BINARY_DIR}/generated)
target_compile_definitions(cng_store PRIVATE CNG_DEFAULT_STORE="${CNG_DEFAULT_STORE}")
target_link_libraries(cng_store PUBLIC ${sqlite_library})

add_executable(provctl)
target_link_libraries(provctl PRIVATE provctl_tool cng_store)
if(PROVCTL_STATIC)
  target_sources(provctl PRIVATE store/unused_extensions.cpp)
  # Static and still placed at random: the executable relocates itself before main.
  target_link_options(provctl PRIVATE $<IF:$<BOOL:${PROVCTL_HARDENED}>,-static-pie,-static>)
endif()

add_executable(provctl-scripted)
target_link_libraries(provctl-scripted PRIVATE provctl_tool cng_scripted_objects)

include(GNUInstallDirs)
install(TARGETS provctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page names the store this build uses, and is dated by its last change.
include(cmake/page_date.cmake)
page_date(doc/provctl.1.in PROVCTL_MANUAL_DATE)
configure_file(doc/provctl.1.in ${PROJECT_BINARY_DIR}/provctl.1 @ONLY)
if(PROVCTL_DEBIAN_PACKAGE)
  include(cmake/debian_package.cmake)
else()
  install(FILES ${PROJECT_BINARY_DIR}/provctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The Debian package is built with the distribution's flags and its own layout, which this build
  # was not configured for: cpack says how to configure one, rather than that CPack has no project.
  file(WRITE ${PROJECT_BINARY_DIR}/CPackConfig.cmake
       "message(FATAL_ERROR \"This build makes no package. The Debian package is made by a build "
       "configured with -DPROVCTL_DEBIAN_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr "
       "-DCMAKE_BUILD_TYPE=None, as the deb preset does: cmake --workflow --preset deb\")\n")
endif()
