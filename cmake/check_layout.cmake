# Fails when a library source includes a header from a folder above its own. Run with -DROOT=<source dir>.
# Folders from top to bottom; each may include its own and those below it.
cmake_minimum_required(VERSION 3.25)
set(layers api link intake codegen writers output base)
# The headers read upward: the writers and the code generators share the intermediate representation, and the
# shader writers also read the capability words and the built-in constant tables they print.
set(allowed "writers|codegen/ir.h" "writers|codegen/capabilities.h" "writers|codegen/simd_constant_table.h"
    "writers|codegen/random_constant_table.h")

set(upward "")
list(LENGTH layers count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET layers ${i} layer)
  file(GLOB_RECURSE files ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^#include \"[a-z_0-9]+/")
    foreach(line IN LISTS includes)
      if(line MATCHES "^#include \"(([a-z_0-9]+)/[^\"]*)\"")
        set(header "${CMAKE_MATCH_1}")
        list(FIND layers "${CMAKE_MATCH_2}" j)
        if(j GREATER_EQUAL 0 AND j LESS i AND NOT "${layer}|${header}" IN_LIST allowed)
          file(RELATIVE_PATH name ${ROOT} ${file})
          list(APPEND upward "${name} includes ${header}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(upward)
  string(REPLACE ";" "\n  " text "${upward}")
  message(FATAL_ERROR "includes that run upward:\n  ${text}")
endif()
message(STATUS "every include runs down: ${layers}")
