# Run by cpack on its staging tree before it builds the package
# (CPACK_PRE_BUILD_SCRIPTS). The daemon loses its debug information, nearly
# all of its size, but keeps its symbol table, so the stack traces of error
# log lines still name every function; each frame's module offset resolves
# to file and line with addr2line against the build's own binary.
file(GLOB_RECURSE _kestrova_binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/kestrova-transport")
if(NOT _kestrova_binaries)
  message(FATAL_ERROR "kestrova-transport: no daemon in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(_binary IN LISTS _kestrova_binaries)
  execute_process(COMMAND "${CPACK_KESTROVA_STRIP}" --strip-debug "${_binary}"
                  RESULT_VARIABLE _kestrova_status)
  if(NOT _kestrova_status EQUAL 0)
    message(FATAL_ERROR "kestrova-transport: ${CPACK_KESTROVA_STRIP} --strip-debug ${_binary} failed")
  endif()
endforeach()
