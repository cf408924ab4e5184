# Writes velmaro-jni.pc at install time (cmake -P style, from an install(CODE) rule), when CMAKE_INSTALL_PREFIX
# is the prefix of this installation, `cmake --install --prefix` included. Relative directories are written
# relative to the file's own place, ${pcfiledir}, so that the installed tree can be moved; an absolute
# CMAKE_INSTALL_LIBDIR or CMAKE_INSTALL_INCLUDEDIR is written as it is.
#   In: VELMARO_PC_TEMPLATE, VELMARO_PC_OUTPUT, VELMARO_PC_LIBDIR, VELMARO_PC_INCLUDEDIR, VELMARO_PC_VERSION.
if(NOT IS_ABSOLUTE "${VELMARO_PC_LIBDIR}" AND NOT IS_ABSOLUTE "${VELMARO_PC_INCLUDEDIR}")
  file(RELATIVE_PATH prefix_from_pcdir "/root/${VELMARO_PC_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" prefix_from_pcdir "${prefix_from_pcdir}")
  set(VELMARO_PC_PREFIX "\${pcfiledir}/${prefix_from_pcdir}")
else()
  set(VELMARO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${VELMARO_PC_${kind}}")
    set(VELMARO_PC_${kind}_VALUE "${VELMARO_PC_${kind}}")
  else()
    set(VELMARO_PC_${kind}_VALUE "\${prefix}/${VELMARO_PC_${kind}}")
  endif()
endforeach()
configure_file("${VELMARO_PC_TEMPLATE}" "${VELMARO_PC_OUTPUT}" @ONLY)
