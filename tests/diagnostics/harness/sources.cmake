# The diagnostics layer with settings the test may change, linked into a
# test program with the hosted backend of the primitives; the harness binds
# them to a machine of the test's own and fakes the heap registry.
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/diagnostics/harness/harness.cpp)
target_link_libraries(${TEST_TARGET} PRIVATE smmreset_diagnostics_hosted_settings
  smmreset_hosted_settings_backend)
target_compile_definitions(${TEST_TARGET} PRIVATE SMMRESET_SETTINGS_OVERRIDABLE=1)
