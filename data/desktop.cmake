# Desktop integration of tessary-desktop (a .desktop entry, AppStream metainfo and hicolor icons
# named after the application id) and the Debian package built by cpack, with its copyright
# file and changelog (data/debian). The manual pages are installed by docs/man. The icons are rendered
# from icons/tessary.svg and kept here, so building needs no SVG renderer:
#   for s in 32 128 256 512; do icons/render.sh $s data/icons/hicolor/${s}x$s/apps/org.tessary.Desktop.png; done
set(TESSARY_APP_ID org.tessary.Desktop)
set(TESSARY_DATA ${CMAKE_SOURCE_DIR}/data)

# Both are made from their .in templates with the translations merged in (po/CMakeLists.txt).
install(FILES ${TESSARY_DESKTOP_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The AppStream component id is the application id in lower case, as AppStream asks.
install(FILES ${TESSARY_METAINFO_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 32 128 256 512)
  install(FILES ${TESSARY_DATA}/icons/hicolor/${size}x${size}/apps/${TESSARY_APP_ID}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Debian keeps the changelog compressed (reproducibly: no name or time stamp in the gzip header).
set(TESSARY_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${TESSARY_CHANGELOG}
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${TESSARY_DATA}/debian/changelog ${TESSARY_CHANGELOG}
  DEPENDS ${TESSARY_DATA}/debian/changelog
  VERBATIM)
add_custom_target(tessary-changelog ALL DEPENDS ${TESSARY_CHANGELOG})
install(FILES ${TESSARY_CHANGELOG} ${TESSARY_DATA}/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${TESSARY_DATA}/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tessary-desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessary-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR tessary)
set(CPACK_PACKAGE_CONTACT "tessary <desktop@tessary.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Tessary desktop wrapper -- native chrome around your own self-hosted instance")
set(CPACK_PACKAGE_DESCRIPTION
  "Tessary is a self-hosted personal archive. Tessary Desktop finds the Tessary
installations on this computer, remembers your portal address and opens your
private portal in a window of its own. It serves the portal pages of an
installation without a home server, and a demo archive with fictional data,
on loopback addresses only this computer can reach.

Photos, videos, documents and exports dropped on the window, or opened with
Tessary from a file manager, are copied into the installation's Sink; the
import monitor shows each batch as the installation's worker moves it into
the archive, and a desktop notification says when it is ready. A guided
setup finishes a new installation.

The package also holds tessary-commands, which runs the same commands
without a window, for scripts.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tessary.org/")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xdg-open opens the Sink folder; python3 runs the installation's import worker.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, python3")
include(CPack)
