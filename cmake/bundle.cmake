# The bundle. build/bundle/ holds everything an install lays out (bin/larkmoor, share/ with the
# desktop entry, icons and AppStream metadata), so the program runs from the build folder as it
# runs installed. `cmake --install` copies that whole tree, whatever it holds, and then marks the
# install; CPack packs the same as the update's tar.gz and as a .deb.
set(LARKMOOR_BUNDLE ${CMAKE_BINARY_DIR}/bundle)
set(bundle_share ${LARKMOOR_BUNDLE}/share)
set(app_id com.larkmoor.desktop)

# Icons, all drawn from icons/icon.svg: 32, 128, 256 (128 at twice the scale) and 512 pixels.
set(bundle_files)
foreach(size 32 128 256 512)
  set(png ${bundle_share}/icons/hicolor/${size}x${size}/apps/${app_id}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bundle_share}/icons/hicolor/${size}x${size}/apps
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --format png --output ${png} ${LARKMOOR_ICON_SVG}
    DEPENDS ${LARKMOOR_ICON_SVG}
    COMMENT "Drawing the ${size}x${size} icon"
    VERBATIM)
  list(APPEND bundle_files ${png})
endforeach()
set(svg ${bundle_share}/icons/hicolor/scalable/apps/${app_id}.svg)
add_custom_command(OUTPUT ${svg}
  COMMAND ${CMAKE_COMMAND} -E copy ${LARKMOOR_ICON_SVG} ${svg}
  DEPENDS ${LARKMOOR_ICON_SVG}
  VERBATIM)
list(APPEND bundle_files ${svg})

# The desktop entry and the AppStream metadata (the release date honours SOURCE_DATE_EPOCH).
string(TIMESTAMP LARKMOOR_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/${app_id}.desktop ${bundle_share}/applications/${app_id}.desktop COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/${app_id}.metainfo.xml.in ${bundle_share}/metainfo/${app_id}.metainfo.xml
  @ONLY)
add_custom_target(bundle_share ALL DEPENDS ${bundle_files})

# The install. Only a folder that this install makes for the app (one that is missing or empty,
# or that holds an earlier install of it) is marked as a bundle, which updates may replace as a
# whole; installed among other files (a prefix such as /usr/local or ~/.local) the app does not
# update itself, since replacing the folder would take those files with it.
install(CODE "set(larkmoor_version \"${PROJECT_VERSION}\")\nset(larkmoor_strip \"${CMAKE_STRIP}\")")
install(CODE [[
  set(larkmoor_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(larkmoor_marker "${larkmoor_root}/share/com.larkmoor.desktop/install.json")
  file(GLOB larkmoor_present LIST_DIRECTORIES true "${larkmoor_root}/*" "${larkmoor_root}/.*")
  set(larkmoor_own_folder TRUE)
  if(larkmoor_present AND NOT EXISTS "${larkmoor_marker}")
    set(larkmoor_own_folder FALSE)
  endif()
]])
install(DIRECTORY ${LARKMOOR_BUNDLE}/ DESTINATION . USE_SOURCE_PERMISSIONS)
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP AND larkmoor_strip)
    file(GLOB larkmoor_programs "${larkmoor_root}/bin/larkmoor" "${larkmoor_root}/lib/larkmoor/*.so*")
    foreach(program ${larkmoor_programs})
      if(NOT IS_SYMLINK "${program}")
        execute_process(COMMAND "${larkmoor_strip}" --strip-unneeded "${program}" COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endforeach()
  endif()
  if(larkmoor_own_folder)
    file(WRITE "${larkmoor_marker}.partial"
      "{\"identifier\":\"com.larkmoor.desktop\",\"install\":\"bundle\",\"version\":\"${larkmoor_version}\"}\n")
    file(RENAME "${larkmoor_marker}.partial" "${larkmoor_marker}")
  else()
    message(STATUS "${larkmoor_root} holds other files: installed without self-update "
                   "(install into a folder of its own for updates)")
  endif()
]])

# Packages: the tar.gz is the update bundle (one folder holding the bundle, marked as one); the
# .deb installs under /usr, where the package manager owns the files, so its marker says so and
# the app leaves updating to the package manager.
set(CPACK_PACKAGE_NAME larkmoor)
set(CPACK_PACKAGE_VENDOR Larkmoor)
set(CPACK_PACKAGE_CONTACT "Larkmoor <desktop@larkmoor.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The Larkmoor desktop app")
set(CPACK_PACKAGE_DESCRIPTION
  "An organization's cell in the system web view, signed in through the system browser.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME larkmoor-${PROJECT_VERSION}-linux-x86_64)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_generators.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_marker.cmake)
include(CPack)
