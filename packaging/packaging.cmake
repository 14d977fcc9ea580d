# Installation layout and the Debian package.
#   cmake --install BUILD_DIR [--prefix DIR]   programs in bin/, desktop entry, icons,
#                                                AppStream metadata and manual pages in share/
#   cd BUILD_DIR && cpack -G DEB                 ostrel-rerid_<version>_<arch>.deb
# Included at the end of the top-level CMakeLists.txt, once every program's target exists.
include(GNUInstallDirs)

set(OSTREL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(OSTREL_APPSTREAM_ID org.ostrelrerid.OstrelRerid)

# Each program installs itself into bin/ from its own folder.

install(FILES ${OSTREL_PACKAGING_DIR}/ostrel-rerid.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${OSTREL_PACKAGING_DIR}/${OSTREL_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/app/resources/ostrel-rerid-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ostrel-rerid.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/app/resources/ostrel-rerid.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Manual pages, compressed as Debian installs them: one for each program that is built.
set(ostrel_man_pages ostrel-rerid kivoip-sim kivoip)
set(ostrel_man_outputs)
foreach(page ${ostrel_man_pages})
  set(source ${OSTREL_PACKAGING_DIR}/man/${page}.1)
  set(output ${PROJECT_BINARY_DIR}/packaging/man/${page}.1.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/man
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  list(APPEND ostrel_man_outputs ${output})
endforeach()
add_custom_target(ostrel_man_pages ALL DEPENDS ${ostrel_man_outputs})
install(FILES ${ostrel_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel-rerid)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Ostrel Rerid developers")
set(CPACK_PACKAGE_CONTACT "The Ostrel Rerid developers <ostrel-rerid@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "set up networked KivoIP conference microphones")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "set up networked KivoIP conference microphones
A desktop tool for the Overvox ceiling microphone, the Overvox_AMP with
amplifier and the Flatvox table microphone. It finds the microphones on the
local network by DNS-SD, shows a device's status, changes its audio settings
(gain, mute, boost, echo and noise cancellation, automatic gain control,
equaliser presets) and replaces its DSP firmware.
.
Includes kivoip-sim, a simulator of the microphones for trying the tool
without hardware.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link, with the versions dpkg-shlibdeps finds for a build on
# Debian 12; scripts/package-test fails when a program loads a library that these do not
# bring. Debian 12 ships the xcb and offscreen platform plugins in libqt6gui6.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libqt6widgets6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6core6 (>= 6.4), libavahi-client3 (>= 0.6.16), libavahi-common3 (>= 0.6.16), libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
# Discovery goes through the local avahi-daemon.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
