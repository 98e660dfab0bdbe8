include(${CMAKE_SOURCE_DIR}/tests/diagnostics/harness/sources.cmake)
