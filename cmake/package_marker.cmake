# Runs in CPack after the install into its staging folder: a .deb's files belong to the package
# manager, so its install marker says "package" and the app never replaces them itself.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(GLOB_RECURSE markers "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/install.json")
  list(FILTER markers INCLUDE REGEX "/share/com\\.larkmoor\\.desktop/install\\.json$")
  if(NOT markers)
    message(FATAL_ERROR "no install marker under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  endif()
  foreach(marker ${markers})
    file(READ "${marker}" text)
    string(REPLACE "\"install\":\"bundle\"" "\"install\":\"package\"" text "${text}")
    file(WRITE "${marker}" "${text}")
  endforeach()
endif()
