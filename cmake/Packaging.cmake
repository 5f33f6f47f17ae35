# What the packages hold, and CPack's settings for them (scripts/package).
#   Linux: a .deb with the three executables, the desktop entry, the icon in
#          the hicolor theme, the AppStream metainfo and a man page for each.
#   Windows (mingw-w64 build): an NSIS installer for players with the window
#          and dorazo-patch.exe, Start-menu and desktop shortcuts to the
#          window; per-user installs need no administrator rights. Beside it,
#          the operator's archive (a zip) with dorazo-publish.exe.
#          The programs, the uninstaller and the installer are signed when the
#          operator names a code-signing certificate (cmake/SignWindows.cmake).
set(DORAZO_APP_ID example.dorazo.Patcher)

# Every install rule of the project is in this file.
install(TARGETS dorazo-patch RUNTIME DESTINATION bin COMPONENT applications)
if(WIN32)
  # The operator's tool is no program for players: on Windows it has a package
  # of its own, the operator's archive.
  install(TARGETS dorazo-publish RUNTIME DESTINATION bin COMPONENT operator)
else()
  install(TARGETS dorazo-publish RUNTIME DESTINATION bin COMPONENT applications)
endif()
if(TARGET dorazo-patcher)
  install(TARGETS dorazo-patcher RUNTIME DESTINATION bin COMPONENT applications)
endif()

if(NOT WIN32)
  set(_packaging ${PROJECT_SOURCE_DIR}/packaging)
  install(FILES ${_packaging}/linux/${DORAZO_APP_ID}.desktop DESTINATION share/applications COMPONENT applications)
  install(FILES ${_packaging}/linux/${DORAZO_APP_ID}.metainfo.xml DESTINATION share/metainfo COMPONENT applications)
  foreach(size 48 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/dorazo-patcher-${size}.png
            DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME dorazo-patcher.png COMPONENT applications)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/dorazo-patcher.svg
          DESTINATION share/icons/hicolor/scalable/apps COMPONENT applications)

  # Debian wants man pages and the changelog compressed, reproducibly (-n: no name or time stamp).
  set(_generated ${PROJECT_BINARY_DIR}/packaging)
  file(MAKE_DIRECTORY ${_generated})
  set(_compressed)
  foreach(page dorazo-patcher dorazo-patch dorazo-publish)
    add_custom_command(OUTPUT ${_generated}/${page}.1.gz
                       COMMAND gzip -9n -c ${_packaging}/man/${page}.1 > ${_generated}/${page}.1.gz
                       DEPENDS ${_packaging}/man/${page}.1)
    list(APPEND _compressed ${_generated}/${page}.1.gz)
    install(FILES ${_generated}/${page}.1.gz DESTINATION share/man/man1 COMPONENT applications)
  endforeach()
  add_custom_command(OUTPUT ${_generated}/changelog.gz
                     COMMAND gzip -9n -c ${_packaging}/debian/changelog > ${_generated}/changelog.gz
                     DEPENDS ${_packaging}/debian/changelog)
  list(APPEND _compressed ${_generated}/changelog.gz)
  add_custom_target(dorazo_package_files ALL DEPENDS ${_compressed})
  install(FILES ${_generated}/changelog.gz ${_packaging}/debian/copyright
          DESTINATION share/doc/dorazo-patcher COMPONENT applications)

  # A stripped install (CPack's) also drops the compiler's .comment and .note
  # sections, as Debian's own strip step does. Runs after the executables'
  # install rules at the top of this file.
  install(CODE "set(_dorazo_objcopy \"${CMAKE_OBJCOPY}\")" COMPONENT applications)
  install(CODE [[
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(_program IN ITEMS dorazo-patcher dorazo-patch dorazo-publish)
        set(_path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/${_program}")
        if(EXISTS "${_path}")
          execute_process(COMMAND "${_dorazo_objcopy}" --remove-section=.comment --remove-section=.note "${_path}"
                          COMMAND_ERROR_IS_FATAL ANY)
        endif()
      endforeach()
    endif()
  ]] COMPONENT applications)
endif()

set(CPACK_PACKAGE_NAME dorazo-patcher)
set(CPACK_PACKAGE_VENDOR "The Dorazo project")
set(CPACK_PACKAGE_CONTACT "The Dorazo project <patcher@dorazo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps the EverQuest client in step with the Dorazo server")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${DORAZO_WEBSITE_HOST}/")
set(CPACK_STRIP_FILES ON)

# Debian: runtime dependencies computed from the executables; Wine starts the game.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Not "games": Debian keeps that section for packages with binaries in
# /usr/games, and these are helpers installed in /usr/bin.
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS wine)
# The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the extended text.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Point the patcher at the game folder and press one button: it fetches the\n"
  "server's file list, downloads what changed, verifies and installs it, does\n"
  "the client's upkeep and starts the game through Wine. The package also\n"
  "holds dorazo-patch, the same run without a window for launchers, and\n"
  "dorazo-publish, the server operator's tool.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Windows: NSIS, built on Linux with Debian's makensis.
set(CPACK_NSIS_PACKAGE_NAME "Dorazo Patcher")
set(CPACK_NSIS_DISPLAY_NAME "Dorazo Patcher ${PROJECT_VERSION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Dorazo Patcher")
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/packaging/windows/dorazo-patcher.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/packaging/windows/dorazo-patcher.ico)
# The installed-programs entry's links: the website, and the forums for support.
set(CPACK_NSIS_URL_INFO_ABOUT "${CPACK_PACKAGE_HOMEPAGE_URL}")
set(CPACK_NSIS_HELP_LINK "https://${DORAZO_FORUM_HOST}/")
set(CPACK_NSIS_DORAZO_COPYRIGHT "2026 ${CPACK_PACKAGE_VENDOR}")
# Where the programs keep their state (config_dir_for in app/platform.cpp and
# LOCK_FILE_NAME in app/constants.h): the installer and the uninstaller find a
# running copy by its lock, and the uninstaller offers to remove the folder.
set(CPACK_NSIS_DORAZO_STATE_FOLDER DodedeVoriziv)
set(CPACK_NSIS_DORAZO_LOCK_FILE patcher.lock)
# One registry key for every version, so an upgrade finds the last install.
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Dorazo Patcher")
# CPack's own template installs for all users and asks for administrator
# rights; ours (packaging/windows/NSIS.template.in) installs per user.
list(PREPEND CMAKE_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging/windows)
# The Start-menu shortcut and the finish page's "Run" start the window.
if(TARGET dorazo-patcher)
  set(CPACK_NSIS_DORAZO_WINDOW "bin\\\\dorazo-patcher.exe")
endif()

# What each Windows package holds, and the signing, are settled when cpack runs.
set(DORAZO_SIGN_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/SignWindows.cmake)
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake.in
               ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)

include(CPack)
