# gdb drives the built command with the support script the build writes.
target_compile_definitions(${TEST_TARGET} PRIVATE SMMRESET_TEST_SIM="$<TARGET_FILE:smmreset-sim>"
  SMMRESET_TEST_GDB_SCRIPT="${SMMRESET_GDB_SCRIPT}" SMMRESET_TEST_IMAGE_EXPECTED=$<BOOL:${SMMRESET_IMAGE}>
  SMMRESET_BUILD_ROOT="${CMAKE_BINARY_DIR}")
add_dependencies(${TEST_TARGET} smmreset-sim smmreset_image smmreset_ffs)
