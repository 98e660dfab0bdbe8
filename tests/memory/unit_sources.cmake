# The memory services and the framework pieces they need, linked from the
# memory layer into a test that calls them against the simulated firmware's
# tables (tests/memory/smm_tables.h sets those up).
target_link_libraries(${TEST_TARGET} PRIVATE smmreset_memory_hosted)
