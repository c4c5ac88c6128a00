# The tool links the real bcrypt; tests load the scripted bcrypt.dll beside it instead.
add_executable(provctl)
target_link_libraries(provctl PRIVATE provctl_tool bcrypt)

install(TARGETS provctl RUNTIME DESTINATION bin)
