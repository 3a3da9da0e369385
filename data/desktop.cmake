# Desktop integration of tessary-desktop (a .desktop entry, AppStream metainfo and hicolor icons
# named after the application id) and the Debian package built by cpack. The icons are rendered
# from icons/tessary.svg and kept here, so building needs no SVG renderer:
#   for s in 32 128 256 512; do icons/render.sh $s data/icons/hicolor/${s}x$s/apps/org.tessary.Desktop.png; done
set(TESSARY_APP_ID org.tessary.Desktop)
set(TESSARY_DATA ${CMAKE_SOURCE_DIR}/data)

install(FILES ${TESSARY_DATA}/${TESSARY_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${TESSARY_DATA}/${TESSARY_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 32 128 256 512)
  install(FILES ${TESSARY_DATA}/icons/hicolor/${size}x${size}/apps/${TESSARY_APP_ID}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessary-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR tessary)
set(CPACK_PACKAGE_CONTACT "tessary <desktop@tessary.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Tessary desktop wrapper -- native chrome around your own self-hosted instance")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xdg-open opens the Sink folder; python3 runs the installation's import worker.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, python3")
include(CPack)
