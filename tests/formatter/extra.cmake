# The formatter is pure code: compile it straight into the test.
target_sources(${TEST_TARGET} PRIVATE
  ${CMAKE_SOURCE_DIR}/diagnostics/print_format.cpp
  ${CMAKE_SOURCE_DIR}/diagnostics/status_name.cpp)
