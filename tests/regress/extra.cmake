# Regression tests of faults the fuzz targets and the fault sweep found,
# calling the memory services directly.
include(${CMAKE_SOURCE_DIR}/tests/memory/unit_sources.cmake)
