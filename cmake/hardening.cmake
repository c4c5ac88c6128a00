# Linux builds are hardened as a distribution hardens what root runs: the executable placed at
# random (position-independent, a static one too), canaries in every function with a local array
# or an address taken, checked string and memory functions, probed stack growth so that the stack
# cannot jump its guard page, marked branch targets and returns (CET), and the relocated data read
# only before main (full RELRO, every symbol bound at start).

# Given here, not through POSITION_INDEPENDENT_CODE: CMake would put its -pie after the static
# executable's -static-pie, and the last of the two wins.
add_compile_options(-fPIE -fstack-protector-strong -fstack-clash-protection -fcf-protection)
# glibc checks only what the optimiser can see the size of, and warns without optimisation. The
# sanitizers check the same accesses themselves, and their interceptors do not see _chk calls.
if(NOT PROVCTL_SANITIZED)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
endif()
add_link_options(-pie -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
