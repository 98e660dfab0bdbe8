# The driver's layers: which sources each holds, which layers it may use,
# and the include directory that lets it see exactly those.
#
# Lowest first:
#   framework    start-up, the service tables, memory and list helpers, the
#                processor primitives
#   error_stop   the assertion hook and error stop with what it needs (the
#                stall, the core frequency, the PCI Express window): the part
#                of diagnostics/ that every layer may stop through
#   memory       SMRAM ranges, the SMM pool, the HOB list, the heap registry
#   diagnostics  DebugPrint, its formatter and back-ends (the debugger
#                back-end finds its header through the heap registry)
#   reset        the reset protocol and the module entry
#   s3           the boot script, the lock boxes, the S3-save table
# A layer uses only the layers it names below. The one call upward is the
# start-up sequence (framework/driver_entry.cpp), which runs every layer's
# constructor through the hooks framework/library_hooks.h declares: each
# layer defines its own, and the module's link joins them.
#
# Each layer is compiled with one include directory, made here of links:
# uefi/, its own folder and the folders (or, for error_stop, the headers) of
# the layers it uses. An include of anything else, the simulator among it,
# does not compile.
#
# Sources are globbed by folder, so a new file joins its folder's layer (and
# the image) at the next build without a CMake edit; only error_stop names
# its files. Assembly named *_x64.S holds the hardware primitives and is
# linked only into the image; other *.S files (the saved-context return)
# serve both builds.
get_filename_component(SMMRESET_DRIVER_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(SMMRESET_DRIVER_LAYERS framework error_stop memory diagnostics reset s3)
set(SMMRESET_DRIVER_LAYER_DIR ${CMAKE_BINARY_DIR}/driver-layers)

set(SMMRESET_LAYER_framework_FOLDER framework)
set(SMMRESET_LAYER_framework_USES)
set(SMMRESET_LAYER_error_stop_FOLDER diagnostics)
set(SMMRESET_LAYER_error_stop_FILES assert_stop.cpp cpu_frequency.cpp micro_second_stall.cpp
  pci_express.cpp)
set(SMMRESET_LAYER_error_stop_HEADERS assert_stop.h timing.h pci_express.h)
set(SMMRESET_LAYER_error_stop_USES framework)
set(SMMRESET_LAYER_memory_FOLDER memory)
set(SMMRESET_LAYER_memory_USES framework error_stop)
set(SMMRESET_LAYER_diagnostics_FOLDER diagnostics)
set(SMMRESET_LAYER_diagnostics_USES framework error_stop memory)
set(SMMRESET_LAYER_reset_FOLDER reset)
set(SMMRESET_LAYER_reset_USES framework)
set(SMMRESET_LAYER_s3_FOLDER s3)
set(SMMRESET_LAYER_s3_USES framework error_stop memory diagnostics)

# Each layer's sources; a folder two layers share goes to the one that does
# not name its files.
foreach(layer ${SMMRESET_DRIVER_LAYERS})
  set(folder ${SMMRESET_LAYER_${layer}_FOLDER})
  if(DEFINED SMMRESET_LAYER_${layer}_FILES)
    list(TRANSFORM SMMRESET_LAYER_${layer}_FILES PREPEND ${SMMRESET_DRIVER_ROOT}/${folder}/
      OUTPUT_VARIABLE SMMRESET_LAYER_${layer}_CXX)
    list(APPEND SMMRESET_DRIVER_NAMED_FILES ${SMMRESET_LAYER_${layer}_CXX})
  endif()
endforeach()
foreach(layer ${SMMRESET_DRIVER_LAYERS})
  set(folder ${SMMRESET_LAYER_${layer}_FOLDER})
  if(NOT DEFINED SMMRESET_LAYER_${layer}_FILES)
    file(GLOB SMMRESET_LAYER_${layer}_CXX CONFIGURE_DEPENDS ${SMMRESET_DRIVER_ROOT}/${folder}/*.cpp)
    if(SMMRESET_DRIVER_NAMED_FILES)
      list(REMOVE_ITEM SMMRESET_LAYER_${layer}_CXX ${SMMRESET_DRIVER_NAMED_FILES})
    endif()
  endif()
  set(SMMRESET_LAYER_${layer}_ASM_SHARED)
  set(SMMRESET_LAYER_${layer}_ASM_IMAGE)
  if(NOT DEFINED SMMRESET_LAYER_${layer}_FILES)
    file(GLOB asm CONFIGURE_DEPENDS ${SMMRESET_DRIVER_ROOT}/${folder}/*.S)
    foreach(a ${asm})
      if(a MATCHES "_x64\\.S$")
        list(APPEND SMMRESET_LAYER_${layer}_ASM_IMAGE ${a})
      else()
        list(APPEND SMMRESET_LAYER_${layer}_ASM_SHARED ${a})
      endif()
    endforeach()
  endif()
  foreach(src ${SMMRESET_LAYER_${layer}_CXX} ${SMMRESET_LAYER_${layer}_ASM_SHARED}
      ${SMMRESET_LAYER_${layer}_ASM_IMAGE})
    file(RELATIVE_PATH rel ${SMMRESET_DRIVER_ROOT} ${src})
    set(SMMRESET_LAYER_OF_${rel} ${layer})
  endforeach()
endforeach()

# The include directory of each layer.
foreach(layer ${SMMRESET_DRIVER_LAYERS})
  set(dir ${SMMRESET_DRIVER_LAYER_DIR}/${layer})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${SMMRESET_DRIVER_ROOT}/include/uefi ${dir}/uefi SYMBOLIC)
  set(seen ${layer} ${SMMRESET_LAYER_${layer}_USES})
  set(whole)
  set(partial)
  foreach(used ${seen})
    if(DEFINED SMMRESET_LAYER_${used}_HEADERS)
      list(APPEND partial ${used})
    else()
      list(APPEND whole ${SMMRESET_LAYER_${used}_FOLDER})
    endif()
  endforeach()
  foreach(folder ${whole})
    file(CREATE_LINK ${SMMRESET_DRIVER_ROOT}/${folder} ${dir}/${folder} SYMBOLIC)
  endforeach()
  foreach(used ${partial})
    set(folder ${SMMRESET_LAYER_${used}_FOLDER})
    if(NOT folder IN_LIST whole)
      file(MAKE_DIRECTORY ${dir}/${folder})
      foreach(h ${SMMRESET_LAYER_${used}_HEADERS})
        file(CREATE_LINK ${SMMRESET_DRIVER_ROOT}/${folder}/${h} ${dir}/${folder}/${h} SYMBOLIC)
      endforeach()
    endif()
  endforeach()
  set(SMMRESET_LAYER_${layer}_INCLUDE ${dir})
endforeach()

# Every driver source in the order the image links them (folder by folder as
# below, each folder's files sorted): the image's bytes follow this order.
set(SMMRESET_DRIVER_DIRS framework reset diagnostics memory s3)
set(SMMRESET_DRIVER_CXX)
set(SMMRESET_DRIVER_ASM_SHARED)
set(SMMRESET_DRIVER_ASM_IMAGE)
foreach(dir ${SMMRESET_DRIVER_DIRS})
  file(GLOB cxx CONFIGURE_DEPENDS ${SMMRESET_DRIVER_ROOT}/${dir}/*.cpp)
  list(APPEND SMMRESET_DRIVER_CXX ${cxx})
endforeach()
foreach(layer ${SMMRESET_DRIVER_LAYERS})
  list(APPEND SMMRESET_DRIVER_ASM_SHARED ${SMMRESET_LAYER_${layer}_ASM_SHARED})
  list(APPEND SMMRESET_DRIVER_ASM_IMAGE ${SMMRESET_LAYER_${layer}_ASM_IMAGE})
endforeach()

# The include directory of the layer SOURCE belongs to, or "" for a file of
# no layer.
function(smmreset_driver_layer_include OUT_VAR SOURCE)
  file(RELATIVE_PATH rel ${SMMRESET_DRIVER_ROOT} ${SOURCE})
  if(DEFINED SMMRESET_LAYER_OF_${rel})
    set(${OUT_VAR} ${SMMRESET_LAYER_${SMMRESET_LAYER_OF_${rel}}_INCLUDE} PARENT_SCOPE)
  else()
    set(${OUT_VAR} "" PARENT_SCOPE)
  endif()
endfunction()

# Flags every driver file is compiled with in the hosted build: the same
# discipline as the image (no exceptions, RTTI or thread-safe statics).
set(SMMRESET_DRIVER_HOSTED_FLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fvisibility=hidden
  -fno-strict-aliasing)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND SMMRESET_DRIVER_HOSTED_FLAGS -Werror=global-constructors)
endif()

# The link order cut into runs of consecutive files of one layer: a module
# linked from the runs in order is laid out as one linked from the files in
# order (the hosted driver's offsets show in its traces).
set(SMMRESET_DRIVER_RUNS)
set(run_layer "")
set(run 0)
foreach(src ${SMMRESET_DRIVER_CXX} ${SMMRESET_DRIVER_ASM_SHARED})
  file(RELATIVE_PATH rel ${SMMRESET_DRIVER_ROOT} ${src})
  if(NOT SMMRESET_LAYER_OF_${rel} STREQUAL run_layer)
    math(EXPR run "${run} + 1")
    set(run_layer ${SMMRESET_LAYER_OF_${rel}})
    list(APPEND SMMRESET_DRIVER_RUNS ${run})
    set(SMMRESET_DRIVER_RUN_${run}_LAYER ${run_layer})
    set(SMMRESET_DRIVER_RUN_${run}_SOURCES)
  endif()
  list(APPEND SMMRESET_DRIVER_RUN_${run}_SOURCES ${src})
endforeach()

# One static library per layer for one host build of the driver:
# smmreset_<layer>_<VARIANT>, linked to the libraries of the layers it uses.
# A program links the layers it calls and gets only the files it needs, so
# a test or fuzz target may stand in for any function a layer's file defines
# by defining it itself. The objects are compiled once, by run, into object
# libraries smmreset_<layer>_<VARIANT>_run<N>. OPTIONS and DEFINITIONS apply
# to every file.
function(smmreset_driver_layer_libraries VARIANT)
  cmake_parse_arguments(V "" "" "OPTIONS;DEFINITIONS" ${ARGN})
  foreach(layer ${SMMRESET_DRIVER_LAYERS})
    set(objects_${layer})
  endforeach()
  foreach(run ${SMMRESET_DRIVER_RUNS})
    set(layer ${SMMRESET_DRIVER_RUN_${run}_LAYER})
    set(part smmreset_${layer}_${VARIANT}_run${run})
    add_library(${part} OBJECT ${SMMRESET_DRIVER_RUN_${run}_SOURCES})
    target_include_directories(${part} PRIVATE ${SMMRESET_LAYER_${layer}_INCLUDE})
    target_compile_definitions(${part} PRIVATE ${V_DEFINITIONS})
    target_compile_options(${part} PRIVATE ${V_OPTIONS})
    set_target_properties(${part} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    list(APPEND objects_${layer} $<TARGET_OBJECTS:${part}>)
  endforeach()
  foreach(layer ${SMMRESET_DRIVER_LAYERS})
    set(lib smmreset_${layer}_${VARIANT})
    add_library(${lib} STATIC ${objects_${layer}})
    set_target_properties(${lib} PROPERTIES LINKER_LANGUAGE CXX)
    foreach(used ${SMMRESET_LAYER_${layer}_USES})
      target_link_libraries(${lib} PUBLIC smmreset_${used}_${VARIANT})
    endforeach()
  endforeach()
endfunction()

# The objects of every layer of VARIANT, in the link order.
function(smmreset_driver_layer_objects OUT_VAR VARIANT)
  set(objects)
  foreach(run ${SMMRESET_DRIVER_RUNS})
    list(APPEND objects $<TARGET_OBJECTS:smmreset_${SMMRESET_DRIVER_RUN_${run}_LAYER}_${VARIANT}_run${run}>)
  endforeach()
  set(${OUT_VAR} ${objects} PARENT_SCOPE)
endfunction()

# For a module that compiles a few driver files itself, in an order of its
# own (the lock-box module: its layout shows in traces): each driver file of
# TARGET sees only its layer's include directory, every other file INCLUDES.
function(smmreset_driver_files_in_layers TARGET)
  get_target_property(sources ${TARGET} SOURCES)
  foreach(src ${sources})
    smmreset_driver_layer_include(layer_include ${src})
    if(NOT layer_include)
      set(layer_include ${ARGN})
    endif()
    set_property(SOURCE ${src} TARGET_DIRECTORY ${TARGET} APPEND PROPERTY INCLUDE_DIRECTORIES
      ${layer_include})
  endforeach()
endfunction()
