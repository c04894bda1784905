# `make package`: a Debian package with the binary, its systemd unit, the options file, the
# README and the copyright file. Installs only what the package holds; nothing else has install rules.
install(TARGETS velmora RUNTIME DESTINATION bin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velmora.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velmora.default DESTINATION /etc/default RENAME velmora)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION share/doc/velmora)
# Drop-ins an operator copies to /etc/systemd/system/velmora.service.d/ (see the README).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/redis-url.conf ${CMAKE_CURRENT_LIST_DIR}/low-port.conf
        DESTINATION share/doc/velmora/examples)
# For the monitoring: Prometheus alert rules and a Grafana dashboard.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/prometheus/alerts.yml DESTINATION share/velmora/prometheus)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/grafana/velmora.json DESTINATION share/velmora/grafana)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live auctions over WebSocket")
set(CPACK_PACKAGE_CONTACT "Velmora developers <velmora-dev@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# deb-systemd-helper and deb-systemd-invoke, for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/conffiles ${CMAKE_CURRENT_LIST_DIR}/postinst
    ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
