# What the Windows program carries instead of what Linux finds on the system:
# PNG renditions of the SVG icons (no Qt SVG there), Qt's own texts in
# Portuguese, and the .ico with the version resource for Explorer.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(IMAGEMAGICK_CONVERT convert REQUIRED)

set(png_dir ${CMAKE_CURRENT_BINARY_DIR}/png)
set(icon_sizes 16 20 24 32 40 48 64 128 256)
set(png_files)
foreach(svg globe info settings computer upload play save)
  if(svg STREQUAL "globe")
    set(base icon)  # the application icon, ":/icon-<size>.png"
  else()
    set(base icons/${svg})
  endif()
  foreach(size IN LISTS icon_sizes)
    set(png ${png_dir}/${base}-${size}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${png_dir}/icons
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${CMAKE_CURRENT_SOURCE_DIR}/icons/${svg}.svg
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/icons/${svg}.svg
      VERBATIM)
    list(APPEND png_files ${png})
  endforeach()
endforeach()

set(qm_name qtbase_pt_BR.qm)
find_file(TESSALY_QTBASE_QM ${qm_name}
  PATHS ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_TRANSLATIONS} ${QT6_INSTALL_PREFIX}/translations
  NO_DEFAULT_PATH REQUIRED)
set(qm ${png_dir}/translations/${qm_name})
configure_file(${TESSALY_QTBASE_QM} ${qm} COPYONLY)

set_source_files_properties(${png_files} PROPERTIES GENERATED TRUE)
qt_add_resources(tessaly_ui windows_resources PREFIX "/" BASE ${png_dir} FILES ${png_files} ${qm})
target_compile_definitions(tessaly_ui PRIVATE TESSALY_ICONS_PNG)

set(TESSALY_ICO ${CMAKE_CURRENT_BINARY_DIR}/tessaly-agent.ico)
set(ico_sizes 16 20 24 32 40 48 64 256)
list(TRANSFORM ico_sizes PREPEND ${png_dir}/icon- OUTPUT_VARIABLE ico_pngs)
list(TRANSFORM ico_pngs APPEND .png)
add_custom_command(OUTPUT ${TESSALY_ICO}
  COMMAND ${IMAGEMAGICK_CONVERT} ${ico_pngs} ${TESSALY_ICO}
  DEPENDS ${ico_pngs}
  VERBATIM)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/windows/tessaly-agent.rc.in ${CMAKE_CURRENT_BINARY_DIR}/tessaly-agent.rc @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/tessaly-agent.rc PROPERTIES OBJECT_DEPENDS ${TESSALY_ICO})
target_sources(tessaly-agent PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/tessaly-agent.rc)

# One self-contained program: the Windows platform and the native style
# linked in.
qt_import_plugins(tessaly-agent INCLUDE Qt6::QWindowsIntegrationPlugin Qt6::QWindowsVistaStylePlugin)
