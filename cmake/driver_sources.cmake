# The driver's sources, gathered by folder so each subsystem adds files
# without touching the build. Assembly named *_x64.S holds the hardware
# primitives and is linked only into the image; other *.S files (the
# saved-context return) serve both builds.
set(SMMRESET_DRIVER_DIRS framework reset diagnostics memory s3)
set(SMMRESET_DRIVER_CXX)
set(SMMRESET_DRIVER_ASM_SHARED)
set(SMMRESET_DRIVER_ASM_IMAGE)
foreach(dir ${SMMRESET_DRIVER_DIRS})
  file(GLOB cxx CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  file(GLOB asm CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.S)
  list(APPEND SMMRESET_DRIVER_CXX ${cxx})
  foreach(a ${asm})
    if(a MATCHES "_x64\\.S$")
      list(APPEND SMMRESET_DRIVER_ASM_IMAGE ${a})
    else()
      list(APPEND SMMRESET_DRIVER_ASM_SHARED ${a})
    endif()
  endforeach()
endforeach()

# Flags every driver file is compiled with in the hosted build: the same
# discipline as the image (no exceptions, RTTI or thread-safe statics).
set(SMMRESET_DRIVER_HOSTED_FLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fvisibility=hidden
  -fno-strict-aliasing)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND SMMRESET_DRIVER_HOSTED_FLAGS -Werror=global-constructors)
endif()
