# This program carries the lock-box store itself, as another SMM module
# linking the same library would: s3/lock_box.cpp with globals of its own,
# beside whatever hosted driver copies a test loads.
target_sources(${TEST_TARGET} PRIVATE
  ${CMAKE_SOURCE_DIR}/s3/lock_box.cpp
  ${CMAKE_SOURCE_DIR}/framework/services.cpp
  ${CMAKE_SOURCE_DIR}/framework/memory_ops.cpp
  ${CMAKE_SOURCE_DIR}/framework/list.cpp)
