# The direction between the simulator's folders: each may include only the
# folders below it. Run as a test (cmake -DSIM_DIR=... -P layers.cmake); it
# names every include that goes against the direction.
#
#   engine ─► firmware ─► address_map ─► trace
#      │                                  ▲
#      ├────► machine ────────────────────┘
#      └────► signals, hosted
#
# The machine and the hosted backend share hosted_ops.h, the one interface
# between a hosted copy and the machine; the backend reads the machine's
# register names.
set(allowed_trace trace)
set(allowed_address_map address_map trace)
set(allowed_signals signals)
set(allowed_machine machine trace hosted)
set(allowed_hosted hosted machine)
set(allowed_firmware firmware address_map trace)
set(allowed_engine engine firmware machine hosted signals address_map trace)

file(GLOB folders LIST_DIRECTORIES true RELATIVE ${SIM_DIR} ${SIM_DIR}/*)
set(faults 0)
foreach(folder ${folders})
  if(NOT IS_DIRECTORY ${SIM_DIR}/${folder})
    continue()
  endif()
  if(NOT DEFINED allowed_${folder})
    message(SEND_ERROR "sim/${folder}: a folder this check does not know; give it its place in sim/layers.cmake")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  file(GLOB sources ${SIM_DIR}/${folder}/*.cpp ${SIM_DIR}/${folder}/*.h ${SIM_DIR}/${folder}/*.S)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^#include \"sim/[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"sim/([a-z_]+)/.*" "\\1" target "${line}")
      list(FIND allowed_${folder} ${target} found)
      if(found EQUAL -1)
        file(RELATIVE_PATH rel ${SIM_DIR}/.. ${source})
        string(REPLACE ";" ", " names "${allowed_${folder}}")
        message(SEND_ERROR "${rel}: ${line}: sim/${folder} may include only these sim/ folders: ${names}")
        math(EXPR faults "${faults} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) against the direction of the simulator's folders")
endif()
