# Checks that the layers hold: a probe file compiled with a layer's include
# directory either compiles (what the layer may use) or fails on the one
# include it must not reach.
set(probes ${CMAKE_SOURCE_DIR}/cmake/layer_probes)
function(smmreset_layer_check NAME LAYER PROBE)
  add_test(NAME layers.${NAME}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -I ${SMMRESET_LAYER_${LAYER}_INCLUDE}
      ${probes}/${PROBE})
  if(ARGN)
    # The compiler names the header it could not find.
    set_tests_properties(layers.${NAME} PROPERTIES PASS_REGULAR_EXPRESSION
      "${ARGN}[^\n]*(file not found|No such file)")
  endif()
endfunction()
smmreset_layer_check(memory_reaches_error_stop memory uses_allowed.cpp)
smmreset_layer_check(memory_cannot_include_simulator memory includes_simulator.cpp "sim/machine/machine\\.h")
smmreset_layer_check(s3_cannot_include_simulator s3 includes_simulator.cpp "sim/machine/machine\\.h")
smmreset_layer_check(memory_cannot_include_debug_print memory includes_debug_print.cpp "diagnostics/debug_print\\.h")
smmreset_layer_check(framework_cannot_include_memory framework includes_memory.cpp "memory/smm_pool\\.h")
