# Unit tests of the pure driver code: the memory, GUID, list and 64-bit
# helpers and the saved-context return are compiled straight into this test.
target_sources(${TEST_TARGET} PRIVATE
  ${CMAKE_SOURCE_DIR}/framework/memory_ops.cpp
  ${CMAKE_SOURCE_DIR}/framework/list.cpp
  ${CMAKE_SOURCE_DIR}/framework/math64.cpp
  ${CMAKE_SOURCE_DIR}/framework/jump.S
  ${CMAKE_CURRENT_LIST_DIR}/jump_probe.S)
