# The bundle. build/bundle/ holds everything an install lays out (bin/larkmoor, the app's library,
# share/ with the desktop entry, icons, AppStream metadata, copyright and changelog), so the program
# runs from the build folder as it runs installed. `cmake --install` copies that whole tree, whatever it holds, and then marks the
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

# The desktop entry and the AppStream metadata, the copyright notice and the changelog (dated as
# this version's release, so that every build of it says the same).
if(NOT LARKMOOR_RELEASE_DATE MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "LARKMOOR_RELEASE_DATE is no date of the form 2026-12-31: ${LARKMOOR_RELEASE_DATE}")
endif()
execute_process(COMMAND date -u -d "${LARKMOOR_RELEASE_DATE} 00:00:00" -R
  OUTPUT_VARIABLE LARKMOOR_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/${app_id}.desktop ${bundle_share}/applications/${app_id}.desktop COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/${app_id}.metainfo.xml.in ${bundle_share}/metainfo/${app_id}.metainfo.xml
  @ONLY)
set(doc ${bundle_share}/doc/larkmoor)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright ${doc}/copyright COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
# Compressed as Debian's tools compress it: no name or time stamp inside, so it is the same each time.
execute_process(COMMAND gzip -9 -n -c INPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${doc}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
add_custom_target(bundle_share ALL DEPENDS ${bundle_files})

# The install. It lays out build/bundle/ as it is, strips the programs (their debugging data stays
# in the build), and writes the install marker: who updates the folder, and every entry the install
# laid out (a file with its size and SHA-256), so that an update can tell them from whatever comes
# later. A folder the install makes for the app (missing or empty before) or one holding an earlier
# install of it is marked a bundle, which the app updates. A staged install (DESTDIR, as package
# builds make them, CPack's .deb among them) is a package's. Into a folder that holds other files
# (a prefix such as /usr/local or ~/.local) the app is installed unmarked and does not update itself.
install(CODE "set(larkmoor_version \"${PROJECT_VERSION}\")\nset(larkmoor_strip \"${CMAKE_STRIP}\")
set(larkmoor_tree \"${LARKMOOR_BUNDLE}\")")
install(CODE [[
  set(larkmoor_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(larkmoor_marker_name "share/com.larkmoor.desktop/install.json")
  set(larkmoor_marker "${larkmoor_root}/${larkmoor_marker_name}")
  set(larkmoor_earlier "{}")
  if(EXISTS "${larkmoor_marker}")
    file(READ "${larkmoor_marker}" larkmoor_earlier)
  endif()
  file(GLOB larkmoor_present LIST_DIRECTORIES true "${larkmoor_root}/*" "${larkmoor_root}/.*")
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    set(larkmoor_kind package)
  elseif(NOT larkmoor_present OR EXISTS "${larkmoor_marker}")
    set(larkmoor_kind bundle)
  else()
    set(larkmoor_kind "")
  endif()
]])
install(DIRECTORY ${LARKMOOR_BUNDLE}/ DESTINATION . USE_SOURCE_PERMISSIONS)
install(CODE [[
  if(larkmoor_strip)
    file(GLOB larkmoor_programs "${larkmoor_root}/bin/larkmoor" "${larkmoor_root}/lib/larkmoor/*.so*")
    foreach(program ${larkmoor_programs})
      if(NOT IS_SYMLINK "${program}")
        execute_process(COMMAND "${larkmoor_strip}" --strip-unneeded --remove-section=.comment --remove-section=.note
          "${program}" COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endforeach()
  endif()

  # What the entry at `path` is, as the marker lists it, into `out`; empty when it is not there.
  function(larkmoor_laid path out)
    if(IS_SYMLINK "${path}")
      file(READ_SYMLINK "${path}" target)
      set(${out} "{\"type\":\"link\",\"target\":\"${target}\"}" PARENT_SCOPE)
    elseif(IS_DIRECTORY "${path}")
      set(${out} "{\"type\":\"folder\"}" PARENT_SCOPE)
    elseif(EXISTS "${path}")
      file(SIZE "${path}" size)
      file(SHA256 "${path}" sha256)
      set(${out} "{\"type\":\"file\",\"size\":${size},\"sha256\":\"${sha256}\"}" PARENT_SCOPE)
    else()
      set(${out} "" PARENT_SCOPE)
    endif()
  endfunction()

  if(larkmoor_kind)
    set(larkmoor_files "{}")
    file(GLOB_RECURSE larkmoor_entries LIST_DIRECTORIES true RELATIVE "${larkmoor_tree}" "${larkmoor_tree}/*")
    list(REMOVE_ITEM larkmoor_entries "${larkmoor_marker_name}")
    foreach(entry ${larkmoor_entries})
      larkmoor_laid("${larkmoor_root}/${entry}" laid)
      string(JSON larkmoor_files SET "${larkmoor_files}" "${entry}" "${laid}")
    endforeach()
    # What an earlier install of the app laid out and this one did not stays listed while it is
    # there as that install left it: it is the app's, and an update replaces it with the rest.
    string(JSON earlier_count ERROR_VARIABLE no_earlier LENGTH "${larkmoor_earlier}" files)
    if(NOT no_earlier AND earlier_count GREATER 0)
      math(EXPR last "${earlier_count} - 1")
      foreach(i RANGE ${last})
        string(JSON entry MEMBER "${larkmoor_earlier}" files ${i})
        string(JSON listed ERROR_VARIABLE unlisted GET "${larkmoor_files}" "${entry}")
        if(NOT unlisted)
          continue()
        endif()
        string(JSON was GET "${larkmoor_earlier}" files "${entry}")
        larkmoor_laid("${larkmoor_root}/${entry}" laid)
        if(laid)
          string(JSON same EQUAL "${was}" "${laid}")
          if(same)
            string(JSON larkmoor_files SET "${larkmoor_files}" "${entry}" "${laid}")
          endif()
        endif()
      endforeach()
    endif()
    set(marker "{}")
    string(JSON marker SET "${marker}" identifier "\"com.larkmoor.desktop\"")
    string(JSON marker SET "${marker}" install "\"${larkmoor_kind}\"")
    string(JSON marker SET "${marker}" version "\"${larkmoor_version}\"")
    string(JSON marker SET "${marker}" files "${larkmoor_files}")
    get_filename_component(marker_folder "${larkmoor_marker}" DIRECTORY)
    file(MAKE_DIRECTORY "${marker_folder}")
    file(WRITE "${larkmoor_marker}.partial" "${marker}\n")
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Your organization's Larkmoor in a window of its own")
# In lines of at most 80 characters, as Debian's tools want them.
set(CPACK_PACKAGE_DESCRIPTION "The Larkmoor desktop app: an organization's cell in the system web view,
signed in through the system browser, with the organization's coding agent
running on this computer beside it.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME larkmoor-${PROJECT_VERSION}-linux-x86_64)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xdg-open opens the sign-in page and links in the system browser.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_generators.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_marker.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_deb.cmake)
include(CPack)
