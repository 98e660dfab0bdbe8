# Unit tests of the pure framework code, linked from the framework layer:
# the memory, GUID, list and 64-bit helpers, the saved-context return, the
# protocol-notify helper and the configuration-value forms.
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/jump_probe.S)
target_link_libraries(${TEST_TARGET} PRIVATE smmreset_framework_hosted)
