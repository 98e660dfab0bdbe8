# The image checks read the built image, its map and its second build, and
# compare traces of the two engines.
target_compile_definitions(${TEST_TARGET} PRIVATE
  SMMRESET_IMAGE_REPRO_PATH="${SMMRESET_IMAGE_REPRO_FILE}"
  SMMRESET_FFS_REPRO_PATH="${SMMRESET_FFS_REPRO_FILE}"
  SMMRESET_SW_SMI_RESET_IMAGE_PATH="${SMMRESET_SW_SMI_RESET_IMAGE}"
  SMMRESET_SW_SMI_RESET_REPRO_PATH="${SMMRESET_SW_SMI_RESET_REPRO_IMAGE}"
  SMMRESET_BUILD_ROOT="${CMAKE_BINARY_DIR}"
  SMMRESET_IMAGE_EXPECTED=$<BOOL:${SMMRESET_IMAGE}>)
target_include_directories(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
add_dependencies(${TEST_TARGET} smmreset_image smmreset_image_repro smmreset_ffs)
target_link_libraries(${TEST_TARGET} PRIVATE smmreset_cli)  # the hostile-image test drives the command
add_dependencies(${TEST_TARGET} smmreset_sw_smi_reset smmreset_sw_smi_reset_repro)

# The faulting drivers: one source, compiled once like the image's objects
# and linked once per entry point into DRIVER.efi.
set(SMMRESET_TEST_DRIVERS Breakpoint Icebp DivideError InvalidOpcode Privileged NullRead WildRead WildJump
  RunawayRecursion SystemCall HiddenCpuid EndlessLoop EndlessFirmwareCalls)
set(driver_dir ${CMAKE_BINARY_DIR}/tests/image-drivers)
if(SMMRESET_IMAGE AND SMMRESET_IMAGE_CLANG AND SMMRESET_IMAGE_LINKER)
  file(MAKE_DIRECTORY ${driver_dir})
  execute_process(COMMAND ${SMMRESET_IMAGE_CLANG} -print-resource-dir
    OUTPUT_VARIABLE driver_resource_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(driver_obj ${driver_dir}/faulting_drivers.obj)
  add_custom_command(OUTPUT ${driver_obj}
    COMMAND ${SMMRESET_IMAGE_CLANG} --target=x86_64-pc-windows-msvc -std=c++20 -O1 -ffreestanding -nostdlibinc
      -fno-autolink -fno-exceptions -fno-rtti -mgeneral-regs-only -fno-stack-protector -mno-stack-arg-probe
      -isystem ${driver_resource_dir}/include -I include -I .
      -c tests/image/drivers/faulting_drivers.cpp -o ${driver_obj}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/image/drivers/faulting_drivers.cpp
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "Test drivers: compiling faulting_drivers.cpp"
    VERBATIM)
  set(driver_files)
  foreach(entry ${SMMRESET_TEST_DRIVERS})
    add_custom_command(OUTPUT ${driver_dir}/${entry}.efi
      COMMAND ${SMMRESET_IMAGE_LINKER} /nologo /subsystem:efi_boot_service_driver /entry:${entry} /nodefaultlib
        /base:0 /dynamicbase /fixed:no /nxcompat /highentropyva:no /filealign:512 /opt:noref /debug:none /Brepro
        /out:${entry}.efi faulting_drivers.obj
      DEPENDS ${driver_obj}
      WORKING_DIRECTORY ${driver_dir}
      COMMENT "Test drivers: linking ${entry}.efi"
      VERBATIM)
    list(APPEND driver_files ${driver_dir}/${entry}.efi)
  endforeach()
  add_custom_target(test_image_drivers DEPENDS ${driver_files})
  add_dependencies(${TEST_TARGET} test_image_drivers)
endif()
target_compile_definitions(${TEST_TARGET} PRIVATE SMMRESET_TEST_DRIVERS_DIR="${driver_dir}")

# The image variants the build makes (image/variants.cmake).
target_compile_definitions(${TEST_TARGET} PRIVATE SMMRESET_IMAGE_VARIANT_LIST="${SMMRESET_IMAGE_VARIANT_LIST}")
if(SMMRESET_IMAGE_VARIANT_TARGETS)
  add_dependencies(${TEST_TARGET} ${SMMRESET_IMAGE_VARIANT_TARGETS})
endif()
