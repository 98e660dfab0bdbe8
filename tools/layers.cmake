# The direction between the folders of the tools: each may include only the
# folders below it. Run as a test (cmake -DTOOLS_DIR=... -P layers.cmake); it
# names every include that goes against the direction.
#
#   cli ─► report ─► scenario ─► platform ─► (sim/, image/engine, image/pack)
#    └───► sweep ───┘
set(allowed_platform platform)
set(allowed_scenario scenario platform)
set(allowed_report report scenario platform)
set(allowed_sweep sweep scenario platform)
set(allowed_cli cli report sweep scenario platform)

set(FOLDER_ROOT ${TOOLS_DIR})
set(ROOT_NAME tools)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/folder_direction.cmake)
