# Without bcrypt.dll, the tool runs on our SQLite-backed stand-in for the CNG configuration.

# A run is mostly process start-up: a static executable skips the dynamic loader and the
# relocation of libstdc++ and SQLite. Tests keep the dynamic one, which valgrind can look into.
option(PROVCTL_STATIC "Link provctl statically, SQLite included" OFF)
if(PROVCTL_STATIC)
  find_library(SQLITE3_ARCHIVE NAMES libsqlite3.a REQUIRED)
  set(sqlite_library ${SQLITE3_ARCHIVE} m)
else()
  find_package(SQLite3 REQUIRED)
  set(sqlite_library SQLite::SQLite3)
endif()

set(CNG_DEFAULT_STORE "/var/lib/cng/configuration.db" CACHE STRING
    "The machine-wide CNG configuration store the stand-in uses when CNG_STORE is not set")

add_library(cng_store STATIC
  store/connection.cpp
  store/context_functions.cpp
  store/journal.cpp
  store/location.cpp
  store/providers.cpp
  store/registry_names.cpp
  store/schema.cpp
  store/statement.cpp
  store/status.cpp
  store/store_file.cpp
  store/transaction.cpp
  store/wide_blob.cpp)
target_include_directories(cng_store PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(cng_store PRIVATE CNG_DEFAULT_STORE="${CNG_DEFAULT_STORE}")
target_link_libraries(cng_store PUBLIC ${sqlite_library})

add_executable(provctl)
target_link_libraries(provctl PRIVATE provctl_tool cng_store)
if(PROVCTL_STATIC)
  target_sources(provctl PRIVATE store/unused_extensions.cpp)
  target_link_options(provctl PRIVATE -static)
endif()

add_executable(provctl-scripted)
target_link_libraries(provctl-scripted PRIVATE provctl_tool cng_scripted_objects)

install(TARGETS provctl RUNTIME DESTINATION bin)

# The manual page names the store this build uses.
configure_file(doc/provctl.1.in ${PROJECT_BINARY_DIR}/provctl.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/provctl.1 DESTINATION share/man/man1)
