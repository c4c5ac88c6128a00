if(CMAKE_CROSSCOMPILING_EMULATOR)
  # One Wine prefix and one wineserver for the whole run, made before the first case, ended after.
  set(wine_env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all)
  add_test(NAME wine_start
    COMMAND ${CMAKE_COMMAND} -E env ${wine_env} ${CMAKE_CURRENT_SOURCE_DIR}/wine_start.sh)
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
  add_test(NAME wine_stop
    COMMAND ${CMAKE_COMMAND} -E env ${wine_env} /usr/lib/wine/wineserver64 -k)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
  set_tests_properties(scenarios PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${wine_env}")
endif()

if(CMAKE_CROSSCOMPILING)
  # Read with the cross toolchain's objdump and icoutils' wrestool.
  add_test(NAME executable
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_executable.py
            $<TARGET_FILE:provctl> ${CMAKE_OBJDUMP} ${PROJECT_VERSION} "${PROVCTL_COPYRIGHT}")
endif()

add_test(NAME package
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_package.py ${CMAKE_BINARY_DIR})

if(CMAKE_CROSSCOMPILING)
  add_test(NAME signing
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_signing.py
            ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CMAKE_OBJDUMP} ${PROJECT_VERSION}
            "${PROVCTL_COPYRIGHT}")
  set_tests_properties(signing PROPERTIES TIMEOUT 600)
  add_test(NAME reproducible
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_reproducible.py
            ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} windows)
  set_tests_properties(reproducible PROPERTIES TIMEOUT 300)
endif()
