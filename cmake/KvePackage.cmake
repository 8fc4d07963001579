# The Debian package, made from the install rules by `make deb` (CPack's DEB
# generator in the build tree, `cpack --config KvePackageConfig.cmake`): kve-agent_<version>_<arch>.deb, everything
# under /usr but the unit (/lib/systemd/system) and the sample configuration
# (/etc), programs and libraries stripped, its dependencies computed from the
# binaries by dpkg-shlibdeps (dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kve-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KVE Agent maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KVE endpoint agent of a software-distribution system")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The agent that runs on every managed machine, takes orders from a \
distribution server over TCP and installs the packages it sends, with its configuration tools, \
progress-bar library and socket-layer library. The service kve-agent starts once \
/etc/kveagent.cfg has been written.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The unit's ExecStart names the prefix the package installs into, so the
# install runs with that prefix and a DESTDIR (never a staging prefix).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/deb/postinst ${CMAKE_CURRENT_LIST_DIR}/deb/prerm ${CMAKE_CURRENT_LIST_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A configuration of its own name: the package engine's target is called
# "package", so CPack's own "package" target must not be made (it would be
# for a CPackConfig.cmake). `cpack --config KvePackageConfig.cmake` reads it.
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/KvePackageConfig.cmake)
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/KvePackageSourceConfig.cmake)
include(CPack)
