if(CMAKE_CROSSCOMPILING_EMULATOR)
  # One Wine prefix and one wineserver for the whole run, made before the first case, ended after.
  # Wine's server folder and temporary files in the build folder too, not in /tmp.
  set(wine_env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix TMPDIR=${CMAKE_BINARY_DIR}/wine-tmp)
  add_test(NAME wine_start
    COMMAND ${CMAKE_COMMAND} -E env ${wine_env} ${CMAKE_CURRENT_SOURCE_DIR}/wine_start.sh
            $<TARGET_FILE:cng_scripted>)
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
  add_test(NAME wine_stop
    COMMAND ${CMAKE_COMMAND} -E env ${wine_env} /usr/lib/wine/wineserver64 -k)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
  set_tests_properties(scenarios PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${wine_env}")

  # The prefix made and the scenarios run as above, in a prefix of their own.
  set(leaves_prefix ${CMAKE_BINARY_DIR}/wine-prefix-leaves-nothing)
  add_test(NAME wine_leaves_nothing
    COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${leaves_prefix}
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/leaves_nothing.py
            ${CMAKE_CURRENT_BINARY_DIR}/wine-home --
            sh -c [=[rm -rf "$WINEPREFIX" && "$1" "$2" && shift 2 && "$@"; status=$?
                     /usr/lib/wine/wineserver64 -k; exit $status]=] sh
            ${CMAKE_CURRENT_SOURCE_DIR}/wine_start.sh $<TARGET_FILE:cng_scripted>
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/scenarios.py --platform windows
            ${scenario_env} -- ${scenario_command})
  set_tests_properties(wine_leaves_nothing PROPERTIES TIMEOUT 300
                       ENVIRONMENT TMPDIR=${CMAKE_BINARY_DIR}/wine-tmp-leaves-nothing)

  # A bcrypt.dll planted beside provctl.exe, which the tool must never load.
  add_library(planted_bcrypt SHARED planted_bcrypt.cpp ${PROJECT_SOURCE_DIR}/scripted/bcrypt.def)
  target_include_directories(planted_bcrypt PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(planted_bcrypt PROPERTIES OUTPUT_NAME bcrypt PREFIX ""
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/planted)
  target_link_options(planted_bcrypt PRIVATE -static)
  add_test(NAME dll_search
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/dll_search.py
            $<TARGET_FILE:planted_bcrypt> ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:provctl>)
  set_tests_properties(dll_search PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${wine_env}")

  # README.txt followed as an administrator would, under Wine.
  add_test(NAME readme
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/readme.py ${CMAKE_BINARY_DIR}
            ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(readme PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${wine_env}")

  # The MSI under Wine's own msiexec, in a prefix of its own: installed, upgraded, a downgrade
  # refused, removed.
  # Neither leaves anything in the home folder or /tmp (leaves_nothing.py).
  add_test(NAME msi
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/leaves_nothing.py
            ${CMAKE_CURRENT_BINARY_DIR}/msi-home --
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/msi.py ${PROJECT_SOURCE_DIR}
            ${CMAKE_BINARY_DIR} ${CMAKE_CROSSCOMPILING_EMULATOR}
            ${CMAKE_CURRENT_SOURCE_DIR}/wine_start.sh $<TARGET_FILE:cng_scripted>)
  set_tests_properties(msi PROPERTIES TIMEOUT 300 ENVIRONMENT TMPDIR=${CMAKE_BINARY_DIR}/wine-tmp)

  # The canary of provctl.exe, seeded by its own start-up code, in a probe built the same way.
  add_executable(stack_guard_probe stack_guard_probe.cpp
                 ${PROJECT_SOURCE_DIR}/cli/stack_guard_windows.cpp)
  set_source_files_properties(stack_guard_probe.cpp PROPERTIES
                              COMPILE_OPTIONS -fstack-protector-strong)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/cli/stack_guard_windows.cpp
                              TARGET_DIRECTORY stack_guard_probe PROPERTIES
                              COMPILE_OPTIONS -fno-stack-protector)
  target_link_options(stack_guard_probe PRIVATE -static)
  add_test(NAME stack_guard
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/stack_guard.py
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:stack_guard_probe>)
  set_tests_properties(stack_guard PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${wine_env}")
endif()

if(CMAKE_CROSSCOMPILING)
  # Read with the cross toolchain's objdump and icoutils' wrestool.
  add_test(NAME executable
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/executable.py
            $<TARGET_FILE:provctl> ${CMAKE_OBJDUMP} ${PROJECT_VERSION} "${PROVCTL_COPYRIGHT}")
endif()

add_test(NAME package
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/package.py ${CMAKE_BINARY_DIR})

if(CMAKE_CROSSCOMPILING)
  add_test(NAME signing
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/signing.py
            ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CMAKE_OBJDUMP} ${PROJECT_VERSION}
            "${PROVCTL_COPYRIGHT}")
  set_tests_properties(signing PROPERTIES TIMEOUT 600)
  # The second build is the published preset's: what is tested is what is published.
  add_test(NAME reproducible
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/reproducible.py
            ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} release-windows)
  set_tests_properties(reproducible PROPERTIES TIMEOUT 300)
  # The bill of materials beside the release, held to CycloneDX's schema by its own library,
  # which the test installs with npm into this build's folder, and to what provctl.exe holds.
  add_test(NAME sbom
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/needs.py node,npm --
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/sbom.py --windows ${CMAKE_BINARY_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/cyclonedx ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
  set_tests_properties(sbom PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
