# What Debian expects beside a program in its package: the manual page and
# the changelog, compressed as dpkg's tools do (gzip -9n: no name, no time,
# so a rebuild gives the same bytes), and the machine-readable copyright.
include(GNUInstallDirs)
set(TESSALY_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
# The packages' version is the program's with Debian's revision of it; the
# changelog's latest entry names it (tests/packaging checks).
set(TESSALY_DEBIAN_REVISION 1)

find_program(TESSALY_GZIP gzip REQUIRED)

# Installs, into component, program's manual page (packaging/<program>.1),
# the changelog and packaging/copyright-<program>.
function(tessaly_debian_docs program component)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/debian-docs)
  add_custom_command(
    OUTPUT ${out}/${program}.1.gz ${out}/changelog.Debian.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${TESSALY_GZIP} -9n -c ${TESSALY_PACKAGING_DIR}/${program}.1 > ${out}/${program}.1.gz
    COMMAND ${TESSALY_GZIP} -9n -c ${TESSALY_PACKAGING_DIR}/changelog > ${out}/changelog.Debian.gz
    DEPENDS ${TESSALY_PACKAGING_DIR}/${program}.1 ${TESSALY_PACKAGING_DIR}/changelog
    VERBATIM)
  add_custom_target(${program}-debian-docs ALL DEPENDS ${out}/${program}.1.gz ${out}/changelog.Debian.gz)
  install(FILES ${out}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  install(FILES ${out}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${program} COMPONENT ${component})
  install(FILES ${TESSALY_PACKAGING_DIR}/copyright-${program} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${program}
          RENAME copyright COMPONENT ${component})
endfunction()
