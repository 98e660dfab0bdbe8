# The command line's tests call its entry function directly.
target_link_libraries(${TEST_TARGET} PRIVATE smmreset_cli)
# The instruction reader is checked against the disassembler's listing of
# the shipped image and of the hosted driver.
target_compile_definitions(${TEST_TARGET} PRIVATE SMMRESET_TEST_OBJDUMP="${SMMRESET_IMAGE_OBJDUMP}"
  SMMRESET_TEST_IMAGE="${SMMRESET_IMAGE_FILE}" SMMRESET_TEST_HOSTED="$<TARGET_FILE:smmreset_hosted>")
