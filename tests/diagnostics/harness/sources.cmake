# The diagnostics compiled straight into a test program with the hosted
# backend of the primitives; the harness binds them to a machine of the
# test's own and fakes the heap registry.
file(GLOB DIAGNOSTICS_UNDER_TEST CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/diagnostics/*.cpp)
file(GLOB DIAGNOSTICS_HOSTED_BACKEND CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/hosted/*.cpp)
target_sources(${TEST_TARGET} PRIVATE ${DIAGNOSTICS_UNDER_TEST} ${DIAGNOSTICS_HOSTED_BACKEND}
  ${CMAKE_SOURCE_DIR}/tests/diagnostics/harness/harness.cpp)
target_compile_definitions(${TEST_TARGET} PRIVATE SMMRESET_SETTINGS_OVERRIDABLE=1)
