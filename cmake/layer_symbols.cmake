# Checks that every function or datum a layer's library calls or reads is
# defined by the layer itself, by a layer it uses, or by the backend of the
# processor primitives; the framework alone may call the library hooks and
# the module entry, which every layer defines for start-up.
#   cmake -DNM=nm -DARCHIVE=lib.a -DALLOWED=a.a|b.a -DBACKEND=x.o|y.o
#         [-DUPWARD=library_hooks.h|Name] -P layer_symbols.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var NM ARCHIVE ALLOWED BACKEND)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "layer_symbols.cmake: ${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" allowed "${ALLOWED}")
string(REPLACE "|" ";" backend "${BACKEND}")

execute_process(COMMAND ${NM} -g -C --defined-only ${allowed} ${backend}
  OUTPUT_VARIABLE defined_text RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${allowed} ${backend}")
endif()
execute_process(COMMAND ${NM} -u -C ${ARCHIVE} OUTPUT_VARIABLE undefined_text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${ARCHIVE}")
endif()

string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" defined_lines "${defined_text}")
set(defined)
foreach(line ${defined_lines})
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${line}")
  list(APPEND defined "${name}")
endforeach()

# Names of functions the framework may call upward: the hooks a header
# declares, and names given as such.
set(upward)
string(REPLACE "|" ";" upward_items "${UPWARD}")
foreach(item ${upward_items})
  if(EXISTS ${item})
    file(STRINGS ${item} decls REGEX "^EFI_STATUS [A-Za-z0-9_]+\\(")
    foreach(decl ${decls})
      string(REGEX REPLACE "^EFI_STATUS ([A-Za-z0-9_]+)\\(.*" "\\1" name "${decl}")
      list(APPEND upward ${name})
    endforeach()
  else()
    list(APPEND upward ${item})
  endif()
endforeach()

string(REGEX MATCHALL " U [^\n]+" undefined_lines "${undefined_text}")
set(strays)
foreach(line ${undefined_lines})
  string(REGEX REPLACE "^ U " "" name "${line}")
  string(REGEX REPLACE "\\(.*" "" bare "${name}")
  # The compiler's and the sanitizers' own calls and type descriptors, and
  # the block copies the compiler may emit for structure copies.
  if(bare MATCHES "^__|__cxxabiv1::|^_GLOBAL_OFFSET_TABLE_$|^mem(cpy|set|move|cmp)$")
    continue()
  endif()
  if(NOT "${name}" IN_LIST defined AND NOT bare IN_LIST upward)
    list(APPEND strays "${name}")
  endif()
endforeach()
if(strays)
  list(REMOVE_DUPLICATES strays)
  list(JOIN strays "\n  " text)
  message(FATAL_ERROR "${ARCHIVE} uses what none of its layers defines:\n  ${text}")
endif()
