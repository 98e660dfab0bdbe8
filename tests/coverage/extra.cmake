# The built command with --coverage, the union script and genhtml.
target_compile_definitions(${TEST_TARGET} PRIVATE SMMRESET_TEST_SIM="$<TARGET_FILE:smmreset-sim>"
  SMMRESET_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}" SMMRESET_TEST_IMAGE_EXPECTED=$<BOOL:${SMMRESET_IMAGE}>)
add_dependencies(${TEST_TARGET} smmreset-sim smmreset_image smmreset_ffs)
if(TARGET smmreset_debug_listings)
  add_dependencies(${TEST_TARGET} smmreset_debug_listings)
endif()
