# The image checks read the built image, its map and its second build, and
# compare traces of the two engines.
target_compile_definitions(${TEST_TARGET} PRIVATE
  SMMRESET_IMAGE_REPRO_PATH="${SMMRESET_IMAGE_REPRO_FILE}"
  SMMRESET_FFS_REPRO_PATH="${SMMRESET_FFS_REPRO_FILE}"
  SMMRESET_BUILD_ROOT="${CMAKE_BINARY_DIR}"
  SMMRESET_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
  SMMRESET_IMAGE_EXPECTED=$<BOOL:${SMMRESET_IMAGE}>)
target_include_directories(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
add_dependencies(${TEST_TARGET} smmreset_image smmreset_image_repro smmreset_ffs)
