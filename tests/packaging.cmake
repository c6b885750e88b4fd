# The Debian package, the manual page and the systemd unit.


# groff's warnings about the manual pages (unknown macros, bad escapes).
foreach(entry "manpage_lint|tlsocks.8" "manpage_lint_connect|tlsocks-connect.1")
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 test_name)
  list(GET fields 1 page)
  add_test(NAME packaging.${test_name}
    COMMAND sh -c "warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l \"$1\" 2>&1 >/dev/null) || exit 1; [ -z \"$warnings\" ] || { echo \"$warnings\"; exit 1; }"
            sh ${PROJECT_SOURCE_DIR}/docs/${page})
  set_tests_properties(packaging.${test_name} PROPERTIES TIMEOUT 60)
endforeach()

# The user unit of tlsocks-connect: systemd-analyze finds nothing to complain
# about, and its command line, with the example environment, is accepted.
add_test(NAME packaging.connect_user_unit
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/connect-unit.sh
          ${PROJECT_SOURCE_DIR}/packaging/tlsocks-connect.service $<TARGET_FILE:tlsocks-connect>)
set_tests_properties(packaging.connect_user_unit PROPERTIES TIMEOUT 120)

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
