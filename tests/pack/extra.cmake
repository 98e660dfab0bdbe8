# The packer's listing and the outside readers run the built tools and read
# the built files; the tools the build does not make are found on the PATH.
target_compile_definitions(${TEST_TARGET} PRIVATE
  SMMRESET_PACK_TOOL="$<TARGET_FILE:smmreset-pack>"
  SMMRESET_IMAGE_DIR="${CMAKE_BINARY_DIR}/image"
  SMMRESET_IMAGE_EXPECTED=$<BOOL:${SMMRESET_IMAGE}>)
target_include_directories(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
add_dependencies(${TEST_TARGET} smmreset-pack smmreset_ffs)
