# This program carries the lock-box store itself, as another SMM module
# linking the same library would: the s3 layer's lock_box.cpp with globals
# of its own, beside whatever hosted driver copies a test loads.
target_link_libraries(${TEST_TARGET} PRIVATE smmreset_s3_hosted)
