# Installation layout and the Debian packages.
#   cmake --install BUILD_DIR [--prefix DIR]   everything: programs in bin/, desktop entry,
#                                                icons, AppStream metadata, manual pages,
#                                                shell completion and package documents in share/
#   cd BUILD_DIR && cpack -G DEB                 one package for each install component:
#     kivoip_<version>-<revision>_<arch>.deb        component cli: the command-line tool (Qt Core
#                                                   only, no Qt Widgets), its manual page and
#                                                   bash and zsh completion
#     ostrel-rerid_<version>-<revision>_<arch>.deb  component window: the window and its desktop
#                                                   entry, icons and AppStream metadata
#     kivoip-sim_<version>-<revision>_<arch>.deb    component simulator: the device simulator
#     prometheus-kivoip-exporter_<version>-<revision>_<arch>.deb
#                                                   component exporter: the Prometheus exporter,
#                                                   its systemd service and defaults file
# Included at the end of the top-level CMakeLists.txt, once every program's target exists; each
# program installs itself into bin/ from its own folder, in its component.
include(GNUInstallDirs)

set(OSTREL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(OSTREL_APPSTREAM_ID org.ostrelrerid.OstrelRerid)
set(OSTREL_MAINTAINER "The Ostrel Rerid developers <packaging@ostrelrerid.org>")
set(OSTREL_HOMEPAGE "https://ostrelrerid.org/")
# The Debian revision of this version's packages: packaging/debian/changelog's newest entry.
set(OSTREL_DEBIAN_REVISION 1)

# The changelog's newest entry names the version being packaged, and its date is the release
# date that the AppStream metadata and the manual pages show. Configuring again after the
# changelog changes checks it again.
set(ostrel_changelog ${OSTREL_PACKAGING_DIR}/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ostrel_changelog})
file(STRINGS ${ostrel_changelog} ostrel_changelog_top LIMIT_COUNT 1)
if(NOT ostrel_changelog_top MATCHES "^ostrel-rerid \\(${PROJECT_VERSION}-${OSTREL_DEBIAN_REVISION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with '${ostrel_changelog_top}', not an "
                      "entry for ${PROJECT_VERSION}-${OSTREL_DEBIAN_REVISION}")
endif()
file(STRINGS ${ostrel_changelog} ostrel_changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT ostrel_changelog_trailer MATCHES
       ">  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/debian/changelog: no date in '${ostrel_changelog_trailer}'")
endif()
set(ostrel_day ${CMAKE_MATCH_1})
set(ostrel_year ${CMAKE_MATCH_3})
set(ostrel_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(ostrel_month_names January February March April May June July August September October
                       November December)
list(FIND ostrel_months ${CMAKE_MATCH_2} ostrel_month_index)
if(ostrel_month_index LESS 0)
  message(FATAL_ERROR "packaging/debian/changelog: no month '${CMAKE_MATCH_2}'")
endif()
list(GET ostrel_month_names ${ostrel_month_index} ostrel_month_name)
math(EXPR ostrel_month "${ostrel_month_index} + 1")
foreach(number ostrel_month ostrel_day)
  if(${number} LESS 10)
    string(PREPEND ${number} 0)
  endif()
endforeach()
set(OSTREL_RELEASE_DATE ${ostrel_year}-${ostrel_month}-${ostrel_day})   # e.g. 2026-12-16
set(OSTREL_RELEASE_MONTH "${ostrel_month_name} ${ostrel_year}")         # e.g. December 2026

# component -> Debian package
set(ostrel_package_cli kivoip)
set(ostrel_package_window ostrel-rerid)
set(ostrel_package_simulator kivoip-sim)
set(ostrel_package_exporter prometheus-kivoip-exporter)

# The window's desktop integration. The AppStream metadata names this release: project()'s
# version, filled in at configure time like the manual pages' below.
install(FILES ${OSTREL_PACKAGING_DIR}/ostrel-rerid.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)
configure_file(${OSTREL_PACKAGING_DIR}/${OSTREL_APPSTREAM_ID}.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/packaging/${OSTREL_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${OSTREL_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT window)
foreach(size 16 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/app/resources/ostrel-rerid-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ostrel-rerid.png COMPONENT window)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/app/resources/ostrel-rerid.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT window)

# Shell completion for kivoip, where bash-completion and zsh look for it; the settings in it are
# written from the device facts.
set(ostrel_completion ${PROJECT_BINARY_DIR}/packaging/completion)
foreach(script kivoip.bash _kivoip)
  ostrel_texts(${OSTREL_PACKAGING_DIR}/completion/${script}.in ${ostrel_completion}/${script})
endforeach()
add_custom_target(ostrel_completion ALL
                  DEPENDS ${ostrel_completion}/kivoip.bash ${ostrel_completion}/_kivoip)
install(FILES ${ostrel_completion}/kivoip.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kivoip COMPONENT cli)
install(FILES ${ostrel_completion}/_kivoip
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT cli)

# The exporter as a system service: its unit, and its arguments in a defaults file (a conffile,
# so that an upgrade keeps the site's arguments). Beside the prefix, not under it: /lib and /etc
# for the package's /usr, and inside the staging folder of a test install.
install(FILES ${OSTREL_PACKAGING_DIR}/systemd/prometheus-kivoip-exporter.service
        DESTINATION ../lib/systemd/system COMPONENT exporter)
install(FILES ${OSTREL_PACKAGING_DIR}/systemd/prometheus-kivoip-exporter.default
        DESTINATION ../etc/default RENAME prometheus-kivoip-exporter COMPONENT exporter)
set(CPACK_DEBIAN_EXPORTER_PACKAGE_CONTROL_EXTRA ${OSTREL_PACKAGING_DIR}/systemd/conffiles)

# Manual pages and the changelog, compressed as Debian installs them (-n: no name or time
# stamp, so that builds are reproducible). Each page's title line carries project()'s version,
# and the settings kivoip(1) lists are written from the device facts.
set(ostrel_compressed)
function(ostrel_compress source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  set(ostrel_compressed ${ostrel_compressed} ${output} PARENT_SCOPE)
endfunction()
foreach(component cli window simulator exporter)
  set(program ${ostrel_package_${component}})
  configure_file(${OSTREL_PACKAGING_DIR}/man/${program}.1.in
                 ${PROJECT_BINARY_DIR}/packaging/man/${program}.1.in @ONLY)
  ostrel_texts(${PROJECT_BINARY_DIR}/packaging/man/${program}.1.in
               ${PROJECT_BINARY_DIR}/packaging/${program}.1)
  ostrel_compress(${PROJECT_BINARY_DIR}/packaging/${program}.1
                  ${PROJECT_BINARY_DIR}/packaging/${program}.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${program}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
ostrel_compress(${OSTREL_PACKAGING_DIR}/debian/changelog
                ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_target(ostrel_compressed ALL DEPENDS ${ostrel_compressed})

# Every package carries the copyright and the changelog in /usr/share/doc/<package>.
foreach(component cli window simulator exporter)
  install(FILES ${OSTREL_PACKAGING_DIR}/debian/copyright
                ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ostrel_package_${component}}
          COMPONENT ${component})
endforeach()

# The configurations the monitoring guide and the exporter's manual page show: the Prometheus
# set-ups, the alert rules with their unit test (rules/) and a web configuration (web/).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/prometheus/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ostrel_package_exporter}/examples
        COMPONENT exporter FILES_MATCHING PATTERN "*.yml")

# The Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel-rerid)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Ostrel Rerid developers")
set(CPACK_PACKAGE_CONTACT ${OSTREL_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${OSTREL_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${OSTREL_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE ostrel-rerid)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${OSTREL_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli window simulator exporter)
set(CPACK_COMPONENTS_GROUPING IGNORE)
foreach(component cli window simulator exporter)
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${ostrel_package_${component}})
  set(CPACK_DEBIAN_${c}_FILE_NAME DEB-DEFAULT)
  # Depends: the libraries each program links, as dpkg-shlibdeps finds them on the build
  # system; scripts/package-test checks that they cover what the installed programs load.
  set(CPACK_DEBIAN_${c}_PACKAGE_SHLIBDEPS ON)
  # Until 1.1.5 one ostrel-rerid package held all three programs.
  if(component MATCHES "^(cli|simulator)$")
    set(CPACK_DEBIAN_${c}_PACKAGE_BREAKS "ostrel-rerid (<< 1.1.5-1)")
    set(CPACK_DEBIAN_${c}_PACKAGE_REPLACES "ostrel-rerid (<< 1.1.5-1)")
  endif()
endforeach()

# The first line of each description is the synopsis; the rest must not repeat it. (No
# CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before every description.)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLI_DESCRIPTION
  "command-line tool for KivoIP conference microphones
kivoip finds Overvox, Overvox_AMP and Flatvox microphones on the local network
(DNS-SD, or a scan of address ranges), reads their status, changes their audio
settings, saves and restores them, and replaces their DSP firmware with a
verified update, on many devices at once. It is meant for fleets and scripts.
.
It needs Qt Core only, not a desktop; bash and zsh completion are included.")
# .local names resolve through the system's name service when it has mDNS.
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "avahi-daemon, libnss-mdns")

set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_WINDOW_DESCRIPTION
  "set up networked KivoIP conference microphones
A desktop tool for the Overvox ceiling microphone, the Overvox_AMP with
amplifier and the Flatvox table microphone. It finds the microphones on the
local network by DNS-SD, shows a device's status, changes its audio settings
(gain, mute, boost, echo and noise cancellation, automatic gain control,
equaliser presets) and replaces its DSP firmware.
.
The command-line tool is in the kivoip package.")
# Discovery goes through the local avahi-daemon. Debian 12 ships the xcb and offscreen
# platform plugins in libqt6gui6, which the window links.
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "avahi-daemon")
set(CPACK_DEBIAN_WINDOW_PACKAGE_SUGGESTS "kivoip, qt6-wayland")

set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SIMULATOR_DESCRIPTION
  "simulated KivoIP conference microphones for testing
kivoip-sim answers the UDP control and firmware protocol of the Overvox,
Overvox_AMP and Flatvox microphones on chosen addresses, one device or a
fleet, with fault rules (lost, late or wrong replies) and a log of every
datagram. It lets ostrel-rerid and kivoip be tried and tested without
hardware; it is not needed to use them.")
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SUGGESTS "avahi-daemon, kivoip")

set(CPACK_DEBIAN_EXPORTER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_EXPORTER_DESCRIPTION
  "Prometheus exporter for KivoIP conference microphones
prometheus-kivoip-exporter finds Overvox, Overvox_AMP and Flatvox microphones
by DNS-SD (or at the addresses and ranges it is given), polls their status
and serves it to Prometheus: whether each device answers, its model and
firmware, and every audio setting.
.
Its HTTP server is made for a shared network: connections are capped in all
and per address, idle and slow ones are closed, requests are bounded. It
comes with a sandboxed systemd service.")
set(CPACK_DEBIAN_EXPORTER_PACKAGE_RECOMMENDS "avahi-daemon")
set(CPACK_DEBIAN_EXPORTER_PACKAGE_SUGGESTS "prometheus")
include(CPack)
