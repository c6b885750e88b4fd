# Installation layout and the Debian package (cpack -G DEB): the daemon in
# /usr/sbin, its manual page tlsocks(8) and the systemd unit. The unit names
# /usr/sbin/tlsocks, so it fits the package (prefix /usr) only.
include(GNUInstallDirs)

install(TARGETS tlsocks RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The local end is a user's program: /usr/bin, page tlsocks-connect(1) and a
# systemd user unit.
install(TARGETS tlsocks-connect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages ship compressed, as Debian's policy asks; -n keeps the
# archive free of time stamps.
set(TLSOCKS_MANPAGE ${CMAKE_CURRENT_BINARY_DIR}/tlsocks.8.gz)
add_custom_command(
  OUTPUT ${TLSOCKS_MANPAGE}
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh
          ${CMAKE_CURRENT_SOURCE_DIR}/docs/tlsocks.8 ${TLSOCKS_MANPAGE}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/tlsocks.8
  COMMENT "Compressing the manual page"
  VERBATIM)
set(TLSOCKS_CONNECT_MANPAGE ${CMAKE_CURRENT_BINARY_DIR}/tlsocks-connect.1.gz)
add_custom_command(
  OUTPUT ${TLSOCKS_CONNECT_MANPAGE}
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh
          ${CMAKE_CURRENT_SOURCE_DIR}/docs/tlsocks-connect.1 ${TLSOCKS_CONNECT_MANPAGE}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/tlsocks-connect.1
  COMMENT "Compressing the manual page of tlsocks-connect"
  VERBATIM)
add_custom_target(tlsocks_manpage ALL DEPENDS ${TLSOCKS_MANPAGE} ${TLSOCKS_CONNECT_MANPAGE})
install(FILES ${TLSOCKS_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${TLSOCKS_CONNECT_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/tlsocks-connect.service DESTINATION lib/systemd/user)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/tlsocks.service DESTINATION lib/systemd/system)
# The README and an environment file to start /etc/tlsocks from.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/packaging/tlsocks.env.example
              ${CMAKE_CURRENT_SOURCE_DIR}/packaging/tlsocks-connect.env.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The documents the README links to, in docs/ beside it as in the source
# tree, so that its links work where it is installed; with the figure and
# the client configuration those documents show.
file(GLOB TLSOCKS_DOCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md)
install(FILES ${TLSOCKS_DOCS} ${CMAKE_CURRENT_SOURCE_DIR}/docs/benchmark.svg
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/docs/clients DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tlsocks)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tlsocks maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SOCKS5 proxy behind TLS")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Clients connect over TLS, log in with a user name and password and send a
CONNECT request for a host name or an IPv4 address; tlsocks relays their
bytes to the destination over plain TCP. The systemd unit is installed but
not enabled: see tlsocks(8). tlsocks-connect is the local end for programs
that speak plain SOCKS5 (browsers, curl, proxychains), with a user unit:
see tlsocks-connect(1).")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Dependencies from the libraries the binary links, when Debian's tools for
# that are present; otherwise the libraries of Debian 12 by name.
find_program(TLSOCKS_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(TLSOCKS_FILE file)
if(TLSOCKS_DPKG_SHLIBDEPS AND TLSOCKS_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libgcc-s1, libssl3, libc-ares2, libcrypt1, libsystemd0, libboost-system1.74.0, libboost-thread1.74.0")
endif()

include(CPack)
