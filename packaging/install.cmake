# What `make install` and the Debian package put on a host: the binary, the example
# configuration, the systemd unit and the manual page.
include(GNUInstallDirs)

set(KESTRUNE_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/kestrune)
set(KESTRUNE_EXAMPLES_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/kestrune.service.in
               ${PROJECT_BINARY_DIR}/kestrune.service @ONLY)

install(TARGETS kestrune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestrune.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_BINARY_DIR}/kestrune.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/docs/kestrune.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Quillon wireless-security events to syslog, Graylog, Logstash, Splunk and Slack")
set(CPACK_PACKAGE_CONTACT "kestrune maintainers <kestrune@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The runtime libraries by their Debian package names, as dpkg-shlibdeps reads them off the binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
