# The driver module links the volume core only: it must define no symbol that the volume
# client library defines (message boxes, the driver connection, service installation, the
# NTFS step, volume creation).
#   cmake -DNM=<nm> -DMODULE=<driver module> -DCLIENT=<client archive> -P links_core_only.cmake
foreach(var NM MODULE CLIENT)
  if(NOT ${var})
    message(FATAL_ERROR "links_core_only: ${var} is not set")
  endif()
endforeach()

# Names of the symbols an object file or module defines; with `strong_globals` only the
# global ones that are not weak (inline functions and templates are weak and may rightly
# be in both).
function(defined_symbols file strong_globals out)
  set(args --defined-only)
  if(strong_globals)
    list(APPEND args --extern-only)
  endif()
  execute_process(COMMAND ${NM} ${args} ${file} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "links_core_only: ${NM} failed on ${file}: ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    if(strong_globals)
      set(pattern "^[0-9a-fA-F]* *[TDBRG] (.+)$")
    else()
      set(pattern "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    endif()
    if(line MATCHES "${pattern}")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

defined_symbols(${CLIENT} TRUE client)
defined_symbols(${MODULE} FALSE module)

# A check that sees nothing proves nothing: both lists must hold what they are known to.
if(NOT client MATCHES "ShowVolumeMessage")
  message(FATAL_ERROR "links_core_only: no client symbols read from ${CLIENT}")
endif()
if(NOT module MATCHES "DecryptVolumeSectors")
  message(FATAL_ERROR "links_core_only: no symbols read from ${MODULE} (stripped?)")
endif()

set(found "")
foreach(name IN LISTS client)
  list(FIND module "${name}" index)
  if(NOT index EQUAL -1)
    list(APPEND found "${name}")
  endif()
endforeach()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "The driver module defines symbols of the volume client:\n  ${text}")
endif()
list(LENGTH client count)
message(STATUS "The driver module defines none of the ${count} symbols of the volume client.")
