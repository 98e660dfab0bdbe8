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

set(FOLDER_ROOT ${SIM_DIR})
set(ROOT_NAME sim)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/folder_direction.cmake)
