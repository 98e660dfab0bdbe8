# The packed and shipped files: what the packer's listing shows of them, and
# what outside tools (UEFIExtract, sbsign, sbverify) make of them. The tests
# run the built tools and read the built files; the outside tools are found
# on the PATH.
target_compile_definitions(${TEST_TARGET} PRIVATE
  SMMRESET_PACK_TOOL="$<TARGET_FILE:smmreset-pack>"
  SMMRESET_SIM_TOOL="$<TARGET_FILE:smmreset-sim>"
  SMMRESET_IMAGE_DIR="${CMAKE_BINARY_DIR}/image"
  SMMRESET_IMAGE_EXPECTED=$<BOOL:${SMMRESET_IMAGE}>)
target_include_directories(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
add_dependencies(${TEST_TARGET} smmreset-pack smmreset-sim smmreset_ffs)
