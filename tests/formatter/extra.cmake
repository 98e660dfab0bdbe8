# The formatter is pure code: the test links it (and the status names) from
# the diagnostics layer.
# Built here with array bounds checked, a violation trapping (no run-time
# library needed): an index past a table, a status one past the last named
# one, stops the test in every build, not only the sanitizer's. The hosted
# driver keeps its own build, whose layout shows in traces.
if(SMMRESET_SANITIZE)
  target_link_libraries(${TEST_TARGET} PRIVATE smmreset_diagnostics_hosted)
else()
  if(NOT TARGET smmreset_diagnostics_bounds)
    smmreset_driver_layer_libraries(bounds OPTIONS ${SMMRESET_WARNINGS}
      $<$<COMPILE_LANGUAGE:CXX>:${SMMRESET_DRIVER_HOSTED_FLAGS} -fsanitize=bounds -fsanitize-undefined-trap-on-error>)
  endif()
  target_link_libraries(${TEST_TARGET} PRIVATE smmreset_diagnostics_bounds)
endif()
