# The image fuzz target's input decoding and mutations, without libFuzzer.
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/image/input_script.cpp
               ${CMAKE_SOURCE_DIR}/fuzz/image/line_mutator.cpp)
