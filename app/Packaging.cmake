# Installing and packaging the desktop program: the binary, a menu entry and
# the globe icon; a .deb on Debian (Windows: app/windows/installer.nsi).
include(GNUInstallDirs)

install(TARGETS tessaly-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(UNIX AND NOT APPLE)
  install(FILES br.com.tessaly.agent.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES icons/globe.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME tessaly-agent.svg)
endif()

set(CPACK_PACKAGE_NAME "tessaly-agent")
set(CPACK_PACKAGE_VENDOR "Tessaly")
set(CPACK_PACKAGE_CONTACT "Tessaly <contato@tessaly.com.br>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Envia os contatos do N1MM Logger+ para o mapa da estação")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Tessaly Agent")
set(CPACK_PACKAGE_EXECUTABLES "tessaly-agent;Tessaly Agent")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The installer is app/windows/installer.nsi (scripts/package-windows).
  return()
else()
  set(CPACK_GENERATOR "DEB")
  set(CPACK_DEBIAN_PACKAGE_SECTION "hamradio")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Loaded at run time, so shlibdeps cannot see them: tray icons under X11,
  # Qt's own texts in Portuguese.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-translations-l10n")
endif()

include(CPack)
