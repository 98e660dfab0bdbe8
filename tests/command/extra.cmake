# The command's tests call its entry function directly.
target_link_libraries(${TEST_TARGET} PRIVATE smmreset_cli)
target_compile_definitions(${TEST_TARGET} PRIVATE SMMRESET_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
