# Linux builds are hardened as a distribution hardens what root runs: the executable placed at
# random (position-independent, a static one too), canaries in every function with a local array
# or an address taken, checked string and memory functions, probed stack growth so that the stack
# cannot jump its guard page, marked branch targets and returns (CET), and the relocated data read
# only before main (full RELRO, every symbol bound at start).
# A Debian package is built with the distribution's own flags instead: the two sets would define
# _FORTIFY_SOURCE twice.
# The linker marks an executable for CET only where every object linked into it is marked; which
# ones are not, on a given system, CONTRIBUTING.md says, and release_hardening and
# package_deb_hardening hold to it. They read each object's compiler flags from
# compile_commands.json: stack-clash probes show in the code only where a frame is large.
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
# CET is x86's; other processors have branch protection of their own, not asked for here.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
  set(controlFlowProtection -fcf-protection)
endif()
if(PROVCTL_DEBIAN_PACKAGE)
  # Debian's flags as dpkg-buildflags gives them, with all of its hardening unless the packager
  # chose otherwise (DEB_BUILD_MAINT_OPTIONS).
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  set(maintainerOptions "$ENV{DEB_BUILD_MAINT_OPTIONS}")
  if(maintainerOptions STREQUAL "")
    set(maintainerOptions "hardening=+all")
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=${maintainerOptions}
                            ${DPKG_BUILDFLAGS} --get ${kind}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE ${kind}
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  # Bookworm's dpkg-buildflags (1.21) has neither stack-clash protection nor CET marking; later
  # ones add them as the features "stackclash" and "branch", which a packager may take away.
  set(wanted -fstack-clash-protection ${controlFlowProtection})
  set(features stackclash branch)
  foreach(flag feature IN ZIP_LISTS wanted features)
    if(flag AND NOT CXXFLAGS MATCHES "(^| )${flag}"
       AND NOT maintainerOptions MATCHES "hardening=([^ ]*,)?-(all|${feature})")
      string(APPEND CXXFLAGS " ${flag}")
    endif()
  endforeach()
  # dpkg-buildflags maps the source folder's path away (its fixfilepath feature); the build
  # folder's, which the debugging data names as every object's working folder, goes too, so that
  # two build folders give the same executable and the same package.
  string(APPEND CMAKE_CXX_FLAGS " ${CPPFLAGS} ${CXXFLAGS} -ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${LDFLAGS}")
  set(PROVCTL_HARDENED OFF)
  return()
endif()
set(PROVCTL_HARDENED ON)

# Given here, not through POSITION_INDEPENDENT_CODE: CMake would put its -pie after the static
# executable's -static-pie, and the last of the two wins.
add_compile_options(-fPIE -fstack-protector-strong -fstack-clash-protection
                    ${controlFlowProtection})
# glibc checks only what the optimiser can see the size of, and warns without optimisation. The
# sanitizers check the same accesses themselves, and their interceptors do not see _chk calls.
if(NOT PROVCTL_SANITIZED)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
endif()
add_link_options(-pie -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
