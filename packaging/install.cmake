# What `make install` and the Debian package put on a host: the binary, the example
# configurations, the systemd unit and the manual page; the package adds its maintainer scripts.
include(GNUInstallDirs)

set(KESTRUNE_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/kestrune)
set(KESTRUNE_EXAMPLES_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/kestrune.service.in
               ${PROJECT_BINARY_DIR}/kestrune.service @ONLY)

# Maintainer of the package and signer of its changelog. A package for others to install names a
# reachable address: -DKESTRUNE_PACKAGE_CONTACT="Name <address@your.domain>".
set(KESTRUNE_PACKAGE_CONTACT "kestrune maintainers <maintainers@kestrune.example.org>"
    CACHE STRING "Maintainer of the Debian package")

# Debian wants the manual page and the changelog compressed, without a time stamp in the gzip
# header, so two builds of one source give the same bytes.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
               ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
set(KESTRUNE_GZIPPED ${PROJECT_BINARY_DIR}/packaging/kestrune.1.gz
                     ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${KESTRUNE_GZIPPED}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/kestrune.1 > ${PROJECT_BINARY_DIR}/packaging/kestrune.1.gz
  COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/kestrune.1 ${PROJECT_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(kestrune_docs ALL DEPENDS ${KESTRUNE_GZIPPED})
# Built with the program, so an install of any build finds them.
add_dependencies(kestrune kestrune_docs)

install(TARGETS kestrune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrune.yaml
              ${PROJECT_SOURCE_DIR}/packaging/prometheus/kestrune-alerts.yml
              ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
              ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB KESTRUNE_EXAMPLES ${PROJECT_SOURCE_DIR}/packaging/examples/*.yaml)
install(FILES ${KESTRUNE_EXAMPLES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_BINARY_DIR}/kestrune.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_BINARY_DIR}/packaging/kestrune.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Quillon wireless-security events to syslog, SIEMs, Kafka and Slack")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kestrune signs in to the Quillon cloud console's customer API, polls new
wireless-security events every few seconds and hands each one, as a log
record, to the logging infrastructure: its own standard error or output
as text, JSON or ArcSight CEF lines; syslog over UDP, TCP, TLS or RELP, or
to the local daemon; Graylog GELF; Logstash; a Splunk HTTP Event Collector;
Kafka; and Slack. A state file lets a restart resume where the last run
stopped, and at-least-once delivery holds it while an output is down.")
set(CPACK_PACKAGE_CONTACT "${KESTRUNE_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The runtime libraries by their Debian package names, as dpkg-shlibdeps reads them off the binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stop before removal, daemon-reload, restart on upgrade, purge of the links and the state folder.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
                                       ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
                                       ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
