# The fuzzer's SQLite: the release links Debian's libsqlite3, whose page and record parsing is
# where a hostile store's bytes land; the shared library carries no coverage counters and no
# sanitizer, so the fuzzer would neither be guided there nor see a fault there. The fuzz build
# compiles the same version itself, from Debian's source with Debian's patches and options, under
# the preset's flags, and links it statically. cmake/debian_sqlite.py fetches it once into this
# build folder (without root: apt-get with lists of its own, from the machine's apt sources).
#
# Where the source cannot be had (no archive reachable, not a Debian machine), the fuzz test
# reports itself skipped and says why; in CI (CI set) the configure fails instead, since a fuzz
# run that cannot see inside SQLite is not the one CI is to pass.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
enable_language(C)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/debian_sqlite.py libsqlite3-dev
          ${PROJECT_BINARY_DIR}/debian-sqlite ${CMAKE_C_COMPILER}
  RESULT_VARIABLE fetched
  OUTPUT_VARIABLE fetchOutput
  ERROR_VARIABLE fetchError
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT fetched EQUAL 0)
  string(CONCAT PROVCTL_FUZZ_UNAVAILABLE
         "Debian's source of SQLite could not be fetched (${fetchError});"
         " the fuzzer needs it built with its instrumentation")
  if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "")
    message(FATAL_ERROR "${PROVCTL_FUZZ_UNAVAILABLE}")
  endif()
  message(WARNING "${PROVCTL_FUZZ_UNAVAILABLE}: the fuzz test will report itself skipped")
  # provctl itself still builds, on the machine's SQLite.
  find_package(SQLite3 REQUIRED)
  set(sqlite_library SQLite::SQLite3)
  return()
endif()

string(REPLACE "\n" ";" fetchLines "${fetchOutput}")
list(GET fetchLines -2 PROVCTL_FUZZ_SQLITE)
list(GET fetchLines -1 sqliteDir)
message(STATUS "SQLite for the fuzzer: Debian's source of ${PROVCTL_FUZZ_SQLITE}, in ${sqliteDir}")
file(STRINGS ${sqliteDir}/defines.txt sqliteDefines)
add_library(sqlite3_debian STATIC ${sqliteDir}/sqlite3.c)
target_compile_definitions(sqlite3_debian PRIVATE ${sqliteDefines})
# Its own code, not ours: its warnings are not our build's errors. Its sqlite3.h comes before the
# machine's, which is the same version's.
target_compile_options(sqlite3_debian PRIVATE -w)
set_target_properties(sqlite3_debian PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
target_include_directories(sqlite3_debian BEFORE PUBLIC ${sqliteDir})
find_package(Threads REQUIRED)
target_link_libraries(sqlite3_debian PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
set(sqlite_library sqlite3_debian)
