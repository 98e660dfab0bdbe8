# The cost report's reader and check, as perf/cost.sh runs them.
target_link_libraries(${TEST_TARGET} PRIVATE smmreset_cost_check)
