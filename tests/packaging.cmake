# The Debian package, the manual page and the systemd unit.


# groff's warnings about the manual page (unknown macros, bad escapes).
add_test(NAME packaging.manpage_lint
  COMMAND sh -c "warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l \"$1\" 2>&1 >/dev/null) || exit 1; [ -z \"$warnings\" ] || { echo \"$warnings\"; exit 1; }"
          sh ${PROJECT_SOURCE_DIR}/docs/tlsocks.8)
set_tests_properties(packaging.manpage_lint PROPERTIES TIMEOUT 60)

add_test(NAME packaging.service_unit
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/service.sh
          ${PROJECT_SOURCE_DIR}/packaging/tlsocks.service $<TARGET_FILE:tlsocks> ${TEST_CERT_DIR})
set_tests_properties(packaging.service_unit PROPERTIES
  TIMEOUT 120 FIXTURES_REQUIRED tlsocks_certs)

# Installs into the machine and removes again: alone, as root only.
add_test(NAME packaging.deb_install
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/deb.sh ${PROJECT_BINARY_DIR}
          "tlsocks ${PROJECT_VERSION}")
set_tests_properties(packaging.deb_install PROPERTIES
  TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
