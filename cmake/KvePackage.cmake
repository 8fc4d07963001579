# The Debian package, made from the install rules by `make deb` (CPack's DEB
# generator in the build tree, `cpack --config KvePackageConfig.cmake`): kve-agent_<version>_<arch>.deb, everything
# under /usr but the unit (/lib/systemd/system) and the sample configuration
# (/etc, a conffile), programs and libraries stripped, its dependencies
# computed from the binaries by dpkg-shlibdeps (dpkg-dev), with
# init-system-helpers for the maintainer scripts' deb-systemd-helper.

# What an installed system carries about the package: its copyright and its
# changelog (a native package's, compressed without a time stamp).
set(kve_changelog_gz ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(
  OUTPUT ${kve_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
  COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/deb/changelog > ${kve_changelog_gz}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/deb/changelog
  COMMENT "Compressing the package's changelog"
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${kve_changelog_gz})
add_dependencies(install_contents package_docs)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/copyright ${kve_changelog_gz} DESTINATION share/doc/kve-agent)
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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.65)")
# The unit's ExecStart names the prefix the package installs into, so the
# install runs with that prefix and a DESTDIR (never a staging prefix).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# conffiles lists every file the package puts under /etc, so that dpkg keeps
# an administrator's change to it across upgrades.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/deb/postinst ${CMAKE_CURRENT_LIST_DIR}/deb/prerm ${CMAKE_CURRENT_LIST_DIR}/deb/postrm
  ${CMAKE_CURRENT_LIST_DIR}/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A configuration of its own name: the package engine's target is called
# "package", so CPack's own "package" target must not be made (it would be
# for a CPackConfig.cmake). `cpack --config KvePackageConfig.cmake` reads it.
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/KvePackageConfig.cmake)
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/KvePackageSourceConfig.cmake)
include(CPack)
