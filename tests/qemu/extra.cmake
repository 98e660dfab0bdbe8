target_link_libraries(${TEST_TARGET} PRIVATE smmreset_qemu_engine)
target_compile_definitions(${TEST_TARGET} PRIVATE SMMRESET_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
target_link_libraries(${TEST_TARGET} PRIVATE smmreset_cli)
