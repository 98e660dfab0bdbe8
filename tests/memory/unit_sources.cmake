# The memory services and the framework pieces they need, compiled straight
# into a test that calls them against the simulated firmware's tables
# (tests/memory/smm_tables.h sets those up).
target_sources(${TEST_TARGET} PRIVATE
  ${CMAKE_SOURCE_DIR}/memory/heap_registry.cpp
  ${CMAKE_SOURCE_DIR}/memory/hob_list.cpp
  ${CMAKE_SOURCE_DIR}/memory/smm_pool.cpp
  ${CMAKE_SOURCE_DIR}/memory/smram_ranges.cpp
  ${CMAKE_SOURCE_DIR}/framework/list.cpp
  ${CMAKE_SOURCE_DIR}/framework/memory_ops.cpp
  ${CMAKE_SOURCE_DIR}/framework/services.cpp)
