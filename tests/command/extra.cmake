# The command's tests call its entry function directly.
file(GLOB COMMAND_TEST_CLI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/cli/*.cpp)
target_sources(${TEST_TARGET} PRIVATE ${COMMAND_TEST_CLI_SOURCES})
target_compile_definitions(${TEST_TARGET} PRIVATE SMMRESET_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
