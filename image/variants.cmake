# Image variants: SmmReset.efi built again with some build settings changed,
# as firmware builds set theirs at build time. SMMRESET_IMAGE_VARIANTS is a
# list of NAME:SETTING=VALUE,SETTING=VALUE... (SETTING a member of
# BuildSettingsTable in framework/build_settings.h, VALUE a number or
# TRUE/FALSE); each builds build/image/SmmReset-NAME.efi with its map and
# debug file beside it, from the same sources and flags as the shipped image,
# each file compiled with a generated header that names the changes. The
# shipped image is built without one and stays as it is.
#
#   cmake -S . -B build -DSMMRESET_IMAGE_VARIANTS="debug:DebugPrintEnable=1,SerialOutputEnable=1;quiet:AssertStopEnable=0"
#
# build/image/variants.txt lists them (NAME, settings, file) for the cost
# report and the tests.
set(SMMRESET_IMAGE_VARIANTS "debug:DebugPrintEnable=TRUE,SerialOutputEnable=TRUE" CACHE STRING
  "Image variants to build beside SmmReset.efi: NAME:SETTING=VALUE,...;NAME:...")
set(SMMRESET_IMAGE_VARIANT_LIST ${CMAKE_BINARY_DIR}/image/variants.txt CACHE INTERNAL "")

# The settings' names, read from the table's declaration.
file(READ ${CMAKE_SOURCE_DIR}/framework/build_settings.h settings_header)
string(REGEX MATCH "struct BuildSettingsTable {[^}]*}" settings_table "${settings_header}")
string(REPLACE ";" "," settings_table "${settings_table}")  # not a list separator
string(REGEX MATCHALL "[A-Z0-9]+ [A-Za-z0-9]+," settings_members "${settings_table}")
set(setting_names)
foreach(member ${settings_members})
  string(REGEX REPLACE "^[A-Z0-9]+ ([A-Za-z0-9]+),$" "\\1" name "${member}")
  list(APPEND setting_names ${name})
endforeach()

set(variant_list "")
set(variant_names)
foreach(variant ${SMMRESET_IMAGE_VARIANTS})
  if(NOT variant MATCHES "^([A-Za-z0-9_-]+):(.+)$")
    message(FATAL_ERROR "SMMRESET_IMAGE_VARIANTS: \"${variant}\" is not NAME:SETTING=VALUE,...")
  endif()
  set(name ${CMAKE_MATCH_1})
  string(REPLACE "," ";" changes "${CMAKE_MATCH_2}")
  if(name IN_LIST variant_names)
    message(FATAL_ERROR "SMMRESET_IMAGE_VARIANTS: the variant ${name} is named twice")
  endif()
  list(APPEND variant_names ${name})
  set(lines "")
  set(seen)
  foreach(change ${changes})
    if(NOT change MATCHES "^([A-Za-z0-9]+)=(0[xX][0-9A-Fa-f]+|[0-9]+|TRUE|FALSE)$")
      message(FATAL_ERROR "SMMRESET_IMAGE_VARIANTS: ${name}: \"${change}\" is not SETTING=VALUE "
        "(a decimal or 0x number, TRUE or FALSE)")
    endif()
    set(setting ${CMAKE_MATCH_1})
    if(NOT setting IN_LIST setting_names)
      list(JOIN setting_names ", " known)
      message(FATAL_ERROR "SMMRESET_IMAGE_VARIANTS: ${name}: no build setting ${setting} (the settings: ${known})")
    endif()
    if(setting IN_LIST seen)
      message(FATAL_ERROR "SMMRESET_IMAGE_VARIANTS: ${name}: ${setting} is set twice")
    endif()
    list(APPEND seen ${setting})
    # Braces: a value the member cannot hold does not compile.
    string(APPEND lines "  Settings.${setting} = decltype(Settings.${setting}){${CMAKE_MATCH_2}}; \\\n")
  endforeach()
  set(header ${CMAKE_BINARY_DIR}/image/variants/${name}/build_settings_variant.h)
  file(CONFIGURE OUTPUT ${header} CONTENT
"// The image variant ${name} (SMMRESET_IMAGE_VARIANTS): the build settings it changes.
#pragma once
#define SMMRESET_IMAGE_VARIANT_SETTINGS(Settings) \\
${lines}
" @ONLY)
  set(SMMRESET_IMAGE_VARIANT_HEADER ${header})
  smmreset_image_objects(variant_objects ${CMAKE_BINARY_DIR}/image/variants/${name}/obj ${SMMRESET_DRIVER_CXX}
    ${SMMRESET_IMAGE_RUNTIME} ${SMMRESET_DRIVER_ASM_SHARED} ${SMMRESET_DRIVER_ASM_IMAGE})
  unset(SMMRESET_IMAGE_VARIANT_HEADER)
  smmreset_image_link(smmreset_image_variant_${name} ${CMAKE_BINARY_DIR}/image SmmReset-${name} DriverEntryPoint
    ${variant_objects})
  list(JOIN changes "," settings_text)
  string(APPEND variant_list "${name}\t${settings_text}\t${CMAKE_BINARY_DIR}/image/SmmReset-${name}.efi\n")
endforeach()
file(CONFIGURE OUTPUT ${SMMRESET_IMAGE_VARIANT_LIST} CONTENT "${variant_list}" @ONLY)
set(SMMRESET_IMAGE_VARIANT_TARGETS)
foreach(name ${variant_names})
  list(APPEND SMMRESET_IMAGE_VARIANT_TARGETS smmreset_image_variant_${name})
endforeach()
set(SMMRESET_IMAGE_VARIANT_TARGETS ${SMMRESET_IMAGE_VARIANT_TARGETS} CACHE INTERNAL "")
