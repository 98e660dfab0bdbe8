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

# What each layer's hosted library calls is defined by the layers it uses.
# A probe that calls DebugPrint from the memory layer through a declaration
# of its own (past the include directory) shows the check refusing it.
add_library(smmreset_layer_probe_calls_up STATIC ${probes}/calls_debug_print.cpp)
target_include_directories(smmreset_layer_probe_calls_up PRIVATE ${SMMRESET_LAYER_memory_INCLUDE})
function(smmreset_layer_symbol_check NAME LAYER ARCHIVE)
  set(allowed $<TARGET_FILE:smmreset_${LAYER}_hosted>)
  foreach(used ${SMMRESET_LAYER_${LAYER}_USES})
    list(APPEND allowed $<TARGET_FILE:smmreset_${used}_hosted>)
  endforeach()
  list(JOIN allowed "|" allowed)
  set(upward)
  if(LAYER STREQUAL "framework")
    set(upward "${SMMRESET_DRIVER_ROOT}/framework/library_hooks.h|SmmResetModuleEntry")
  endif()
  add_test(NAME layers.${NAME}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DARCHIVE=${ARCHIVE} -DALLOWED=${allowed}
      -DBACKEND=$<JOIN:$<TARGET_OBJECTS:smmreset_hosted_backend>,|> -DUPWARD=${upward}
      -P ${CMAKE_SOURCE_DIR}/cmake/layer_symbols.cmake)
endfunction()
foreach(layer ${SMMRESET_DRIVER_LAYERS})
  smmreset_layer_symbol_check(${layer}_uses_only_its_layers ${layer} $<TARGET_FILE:smmreset_${layer}_hosted>)
endforeach()
smmreset_layer_symbol_check(memory_cannot_call_debug_print memory
  $<TARGET_FILE:smmreset_layer_probe_calls_up>)
set_tests_properties(layers.memory_cannot_call_debug_print PROPERTIES
  # CMake wraps a long message where the archive's path happens to end it.
  PASS_REGULAR_EXPRESSION "none[ \n]+of[ \n]+its[ \n]+layers[ \n]+defines:[^(]*DebugPrint\\(")
