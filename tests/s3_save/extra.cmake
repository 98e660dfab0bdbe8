# The MMIO configuration read is also called directly, against an MSR value
# the test sets (the test program provides ReadMsr64).
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/s3/qel_s3_save_mmio.cpp)
