# Installing and packaging: the desktop program with its menu entry, icon
# and manual page; on Debian two packages, tessaly-agent (this program) and
# tessaly-agentd (daemon/, no Qt), made by scripts/package-linux (Windows:
# app/windows/installer.nsi).
include(GNUInstallDirs)

install(TARGETS tessaly-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
if(UNIX AND NOT APPLE)
  include(DebianDocs)
  install(FILES br.com.tessaly.agent.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
  install(FILES icons/globe.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME tessaly-agent.svg COMPONENT desktop)
  tessaly_debian_docs(tessaly-agent desktop)
endif()

set(CPACK_PACKAGE_NAME "tessaly-agent")
set(CPACK_PACKAGE_VENDOR "Tessaly")
set(CPACK_PACKAGE_CONTACT "Tessaly <contato@tessaly.com.br>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Tessaly Agent")
set(CPACK_PACKAGE_EXECUTABLES "tessaly-agent;Tessaly Agent")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The installer is app/windows/installer.nsi (scripts/package-windows).
  return()
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_DEB_COMPONENT_INSTALL ON)
# One package per group. What is installed without a component (an entry
# added to the desktop session, say) belongs with the desktop program.
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL daemon desktop Unspecified)
set(CPACK_COMPONENT_DAEMON_GROUP daemon)
set(CPACK_COMPONENT_DESKTOP_GROUP desktop)
set(CPACK_COMPONENT_UNSPECIFIED_GROUP desktop)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TESSALY_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE "tessaly-agent")
set(CPACK_DEBIAN_PACKAGE_SECTION "hamradio")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Each description's first line is its synopsis (no package-wide summary,
# which CPack would put before it).
set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME "tessaly-agentd")
set(CPACK_DEBIAN_DAEMON_DESCRIPTION "Envia os contatos do N1MM Logger+ para o mapa da estação (sem janela)
O Tessaly Agent recebe por UDP as mensagens que o programa de concursos
N1MM Logger+ transmite a cada contato registrado, editado ou apagado,
guarda cada uma numa fila em disco e a envia em lotes, por HTTPS, ao
servidor que desenha o mapa da estação ao vivo.

Este pacote traz o agente sem janela, tessaly-agentd, para um computador
sem tela na rede da estação, com um serviço do systemd que roda como conta
própria do sistema; instalar o pacote não inicia o serviço. Com --check,
confere as configurações e a conexão com o servidor.")
# Until 0.1.0-1, tessaly-agent held tessaly-agentd too.
set(CPACK_DEBIAN_DAEMON_PACKAGE_REPLACES "tessaly-agent (<< 0.1.0-1)")
set(CPACK_DEBIAN_DAEMON_PACKAGE_BREAKS "tessaly-agent (<< 0.1.0-1)")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
    "${TESSALY_PACKAGING_DIR}/tessaly-agentd/postinst;${TESSALY_PACKAGING_DIR}/tessaly-agentd/prerm;${TESSALY_PACKAGING_DIR}/tessaly-agentd/postrm")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME "tessaly-agent")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "Envia os contatos do N1MM Logger+ para o mapa da estação
O Tessaly Agent recebe por UDP as mensagens que o programa de concursos
N1MM Logger+ transmite a cada contato registrado, editado ou apagado,
guarda cada uma numa fila em disco e a envia em lotes, por HTTPS, ao
servidor que desenha o mapa da estação ao vivo.

Este pacote traz o programa com janela, com as abas Status e Configuração,
que vive na bandeja do sistema. Para um computador sem tela, veja o pacote
tessaly-agentd.")
# Loaded at run time, so shlibdeps cannot see them: tray icons under X11,
# Qt's own texts in Portuguese.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-translations-l10n")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SUGGESTS "tessaly-agentd")

include(CPack)
