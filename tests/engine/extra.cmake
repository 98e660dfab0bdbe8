# The command line's tests call its entry function directly.
file(GLOB ENGINE_TEST_CLI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/cli/*.cpp)
target_sources(${TEST_TARGET} PRIVATE ${ENGINE_TEST_CLI_SOURCES})
