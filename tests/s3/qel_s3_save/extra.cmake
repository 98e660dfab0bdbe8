# The MMIO configuration read is also called directly, against an MSR value
# the test sets (the test program provides ReadMsr64).
target_link_libraries(${TEST_TARGET} PRIVATE smmreset_s3_hosted)
