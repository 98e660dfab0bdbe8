target_link_libraries(${TEST_TARGET} PRIVATE smmreset_qemu_engine)
target_link_libraries(${TEST_TARGET} PRIVATE smmreset_cli)
