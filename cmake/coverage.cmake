# Coverage of the shipped image and of the hosted driver.
#
# Beside each debug file the build keeps its DWARF listings (the line table,
# the compile units), which `smmreset-sim --coverage` reads instead of
# starting llvm-dwarfdump on every run.
#
# `cmake --build build --target coverage-report` writes build/coverage/:
# image/ (genhtml of the shipped image's lines run by every built-in
# scenario and scenario file, cmake/coverage_image_runs.sh), hosted/ (the
# hosted driver's lines run by the whole suite, from a --coverage build in
# build/coverage-hosted) and index.html, both side by side.
find_program(SMMRESET_DWARFDUMP_PROGRAM NAMES llvm-dwarfdump-14 llvm-dwarfdump)
if(TARGET smmreset_image AND SMMRESET_DWARFDUMP_PROGRAM)
  set(debug ${CMAKE_BINARY_DIR}/image/SmmReset.debug)
  add_custom_command(OUTPUT ${debug}-line.txt ${debug}-info.txt
    COMMAND sh -c "'${SMMRESET_DWARFDUMP_PROGRAM}' --debug-line SmmReset.debug > SmmReset.debug-line.txt"
    COMMAND sh -c "'${SMMRESET_DWARFDUMP_PROGRAM}' --debug-info SmmReset.debug > SmmReset.debug-info.txt"
    DEPENDS ${debug} smmreset_image
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/image
    COMMENT "Image: DWARF listings of SmmReset.debug for --coverage"
    VERBATIM)
  add_custom_target(smmreset_debug_listings ALL DEPENDS ${debug}-line.txt ${debug}-info.txt)
endif()

add_custom_target(coverage-report
  COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/coverage_report.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
    ${CMAKE_BINARY_DIR}/coverage
  USES_TERMINAL
  COMMENT "Coverage: the shipped image by every scenario, the hosted driver by the suite"
  VERBATIM)
if(TARGET smmreset-sim)
  add_dependencies(coverage-report smmreset-sim)
endif()
