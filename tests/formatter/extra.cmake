# The formatter is pure code: the test links it (and the status names) from
# the diagnostics layer.
target_link_libraries(${TEST_TARGET} PRIVATE smmreset_diagnostics_hosted)
