# The command's tests call its entry function directly.
target_link_libraries(${TEST_TARGET} PRIVATE smmreset_cli)
