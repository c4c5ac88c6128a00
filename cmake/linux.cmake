# Without bcrypt.dll, the tool runs on our SQLite-backed stand-in for the CNG configuration.
find_package(SQLite3 REQUIRED)

set(CNG_DEFAULT_STORE "/var/lib/cng/configuration.db" CACHE STRING
    "The machine-wide CNG configuration store the stand-in uses when CNG_STORE is not set")

add_library(cng_store STATIC
  store/context_functions.cpp
  store/database.cpp
  store/location.cpp
  store/providers.cpp
  store/schema.cpp
  store/statement.cpp
  store/status.cpp
  store/wide_blob.cpp)
target_include_directories(cng_store PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(cng_store PRIVATE CNG_DEFAULT_STORE="${CNG_DEFAULT_STORE}")
target_link_libraries(cng_store PUBLIC SQLite::SQLite3)

add_executable(provctl)
target_link_libraries(provctl PRIVATE provctl_tool cng_store)

add_executable(provctl-scripted)
target_link_libraries(provctl-scripted PRIVATE provctl_tool cng_scripted_objects)

install(TARGETS provctl RUNTIME DESTINATION bin)
