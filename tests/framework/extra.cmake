# Unit tests of the pure driver code, compiled straight into this test: the
# memory, GUID, list and 64-bit helpers, the saved-context return, the
# protocol-notify helper, the configuration-value forms, and the start-up
# sequence (driver_entry.cpp with settings the test may change, beside
# recording fakes of every library hook and of the module entry).
target_sources(${TEST_TARGET} PRIVATE
  ${CMAKE_SOURCE_DIR}/framework/memory_ops.cpp
  ${CMAKE_SOURCE_DIR}/framework/list.cpp
  ${CMAKE_SOURCE_DIR}/framework/math64.cpp
  ${CMAKE_SOURCE_DIR}/framework/jump.S
  ${CMAKE_SOURCE_DIR}/framework/driver_entry.cpp
  ${CMAKE_SOURCE_DIR}/framework/module_entry_list.cpp
  ${CMAKE_SOURCE_DIR}/framework/firmware_services.cpp
  ${CMAKE_SOURCE_DIR}/framework/config_value.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jump_probe.S)
set_source_files_properties(${CMAKE_SOURCE_DIR}/framework/driver_entry.cpp
  PROPERTIES COMPILE_DEFINITIONS SMMRESET_SETTINGS_OVERRIDABLE=1)
# The configuration layer's constructor and destructor are renamed here:
# the start-up test fakes every library hook under its real name.
set_source_files_properties(${CMAKE_SOURCE_DIR}/framework/config_value.cpp
  PROPERTIES COMPILE_DEFINITIONS
  "ConfigValueConstructor=ConfigValueConstructorUnderTest;ConfigValueDestructor=ConfigValueDestructorUnderTest")
