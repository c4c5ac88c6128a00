# Run after provctl.exe is linked: writes THIRD-PARTY-NOTICES.txt (CRLF) from the link map, naming
# every library and start-up object of the toolchain that the executable statically holds, with
# the Debian package it came from, followed by each package's own copyright file, as the build
# machine has it. Code from the build tree is the project's own; the delay-load stubs dlltool
# makes from the project's list of bcrypt.dll's functions are named as well.
#
#   cmake -DMAP=provctl.map -DBINARY_DIR=... -DOUT=THIRD-PARTY-NOTICES.txt -P notices.cmake
# Only the lines that name an archive member or a loaded object: others hold brackets, which would
# run CMake's list items together.
file(STRINGS "${MAP}" lines REGEX "^([^ (]+\\.a\\(|LOAD [^ ]+\\.o$)")
set(parts)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ (]+\\.a)\\(")
    list(APPEND parts "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^LOAD ([^ ]+\\.o)$")
    list(APPEND parts "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES parts)

set(listing)
set(copyrights)
set(own)
foreach(part IN LISTS parts)
  get_filename_component(path "${part}" REALPATH BASE_DIR "${BINARY_DIR}")
  get_filename_component(name "${path}" NAME)
  string(FIND "${path}" "${BINARY_DIR}/" in_tree)
  if(in_tree EQUAL 0)
    list(APPEND own "${name}")
    continue()
  endif()
  execute_process(COMMAND dpkg-query -S "${path}" RESULT_VARIABLE failed
                  OUTPUT_VARIABLE owner ERROR_VARIABLE reason OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    message(FATAL_ERROR "No package owns ${path}, which provctl.exe holds: ${reason}")
  endif()
  string(REGEX REPLACE ":.*" "" package "${owner}")
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" "${package}" OUTPUT_VARIABLE version
                  COMMAND_ERROR_IS_FATAL ANY)
  get_filename_component(copyright "/usr/share/doc/${package}/copyright" REALPATH)
  if(NOT EXISTS "${copyright}")
    message(FATAL_ERROR "${package}, which ${name} comes from, has no copyright file")
  endif()
  set(what "")
  if(name MATCHES "^lib(win)?pthread\\.a$")
    set(what ", winpthreads")
  endif()
  string(APPEND listing "  ${name}  (Debian package ${package} ${version}${what})\n")
  list(APPEND copyrights "${copyright}")
endforeach()
list(REMOVE_DUPLICATES copyrights)
list(SORT copyrights)

set(text "Third-party notices for provctl.exe
===================================

provctl.exe is one file: it holds, linked statically, code of these
libraries and start-up objects of the MinGW-w64 toolchain it was built with,
each from the Debian package named:

${listing}
and the delay-load stubs for bcrypt.dll that binutils' dlltool generates.

The MinGW-w64 runtime (its C runtime start-up and libraries, and winpthreads,
the threads library) is under the licences the mingw-w64 copyright file below
gives for each part: the ZPL 2.1, the expat (MIT) licence, public domain and
others. GCC's runtime libraries (libgcc, libgcc_eh, libstdc++) are under the
GNU General Public License version 3 with the GCC Runtime Library Exception
3.1, which allows them in programs under terms of their authors' choice; its
text is in the GCC copyright file below.

The copyright files follow as the toolchain's packages ship them.
")
foreach(copyright IN LISTS copyrights)
  get_filename_component(folder "${copyright}" DIRECTORY)
  get_filename_component(package "${folder}" NAME)
  file(READ "${copyright}" body)
  string(APPEND text "\n\n======== ${package}: ${copyright} ========\n\n${body}")
endforeach()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}.new" "${text}")
file(RENAME "${OUT}.new" "${OUT}")
