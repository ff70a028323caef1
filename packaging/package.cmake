# The Debian package (`cpack -G DEB`, the "package" preset), and the host
# folders it brings with it. The package is built at prefix "/": the bundle
# at /Applications/Kestrove.app, the command line in /usr/bin, the manual
# pages, the bash completion and the documentation in /usr/share and the
# service unit in /lib/systemd/system.

# The daemon's settings folder and data folder, empty. The package ships
# them root:root 0755; its postinst gives them the group "kestrove" and
# their modes through dpkg-statoverride, which keeps them across upgrades.
install(DIRECTORY DESTINATION private/var/mobile/Library/Preferences)
install(DIRECTORY DESTINATION private/var/mobile/Documents/Kestrove)

# The package's own documentation (the changelog is compressed in the
# staged tree, as the manual pages are) and the lintian overrides for the
# two top-level folders above.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Example alerting rules for Prometheus over `kestrovectl metrics`.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/prometheus/kestrove-alerts.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# An example hook for /etc/kestrove/alert.d: the alert by mail.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/alert.d/50-mail DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/alert.d)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME kestrove)

set(KESTROVE_PACKAGE_MAINTAINER "Kestrove developers <kestrove-devel@example.org>" CACHE STRING
  "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrove)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KESTROVE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTROVE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack names the build machine's architecture; a cross build's package is
# for the machine its programs were built for (arm64 for aarch64-linux-gnu).
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t ${CMAKE_LIBRARY_ARCHITECTURE}
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE architectureFound ERROR_QUIET)
  if(NOT architectureFound EQUAL 0 OR NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    message(FATAL_ERROR "dpkg-architecture names no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
  # dpkg-shlibdeps looks for the libraries the programs link in the build
  # machine's folders and those of /etc/ld.so.conf; the target's multiarch
  # folders are named here, so that its packages are found whatever that
  # file lists.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "data-usage monitor daemon")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "kestroved counts the bytes received and sent over wifi, cellular and
hotspot links (the interfaces en0, pdp_ip0 and pdp_ip2, or links given
those names as alternative names), keeps a permanent usage log and a
summary of the day, week and billing period, and shows a desktop
notification when a monthly limit is reached. kestrovectl reads the
figures, the log and the history, and writes the settings.
.
The service is not enabled on installation: map the interfaces first,
then enable kestroved.service. Members of the group kestrove may use
kestrovectl. The timer kestrove-metrics.timer, not enabled either, writes
the figures every minute for the Prometheus node exporter.")

# dpkg-shlibdeps finds the libraries the programs link, and the postinst runs
# addgroup. The daemon loads the property-list library (its 2.2 interface)
# with dlopen, where dpkg-shlibdeps cannot see it; kestrovectl links the same
# library, which brings "libplist3 (>= 2.2.0)" into the list. Naming it here
# as well would list it twice (CPack only joins the two lists), so the
# package test requires it instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# bash loads the completion in /usr/share/bash-completion/completions only
# through the bash-completion package, which a minimal Debian lacks: apt
# installs it with kestrove unless recommendations are turned off.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")

set(CPACK_STRIP_FILES ON)
# The unit's ExecStart is written from the install prefix: the files are
# staged with DESTDIR, so that the prefix stays the one the package installs
# at (CPack's DEB generator stages so anyway; this says it is relied on).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_LIST_DIR}/debian/postinst"
  "${CMAKE_CURRENT_LIST_DIR}/debian/prerm"
  "${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Manual pages and the changelog compressed as Debian ships them, in the
# staged tree only.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/compress_docs.cmake")

include(CPack)
