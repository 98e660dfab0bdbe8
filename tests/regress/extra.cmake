# Regression tests of faults the fuzz targets and the fault sweep found,
# calling the driver's code directly against the simulated firmware.
target_sources(${TEST_TARGET} PRIVATE
  ${CMAKE_SOURCE_DIR}/memory/heap_registry.cpp
  ${CMAKE_SOURCE_DIR}/memory/hob_list.cpp
  ${CMAKE_SOURCE_DIR}/memory/smm_pool.cpp
  ${CMAKE_SOURCE_DIR}/memory/smram_ranges.cpp
  ${CMAKE_SOURCE_DIR}/framework/list.cpp
  ${CMAKE_SOURCE_DIR}/framework/memory_ops.cpp
  ${CMAKE_SOURCE_DIR}/framework/services.cpp)
