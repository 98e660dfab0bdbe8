# The registry and HOB-walk unit tests call the memory services directly.
include(${CMAKE_SOURCE_DIR}/tests/memory/unit_sources.cmake)
