# Start-up against recording fakes of every library hook and of the module
# entry: the framework layer with settings the test may change, of which
# the linker takes driver_entry.cpp and the module-entry list (the fakes
# stand in for every other file the start-up calls).
target_link_libraries(${TEST_TARGET} PRIVATE smmreset_framework_hosted_settings)
