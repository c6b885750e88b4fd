# tlsocks instances behind a real load balancer: Debian's HAProxy in TCP mode
# with send-proxy-v2 and health checks, one instance ended mid-run.
add_test(NAME lb.haproxy
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/lb/haproxy.sh $<TARGET_FILE:tlsocks> ${TEST_CERT_DIR})
set_tests_properties(lb.haproxy PROPERTIES TIMEOUT 180 LABELS lb FIXTURES_REQUIRED tlsocks_certs)
# TLS resumption across three instances behind HAProxy's round robin, with a
# ticket key per instance and with one shared --ticket-key-file.
add_test(NAME lb.resume
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/lb/resume.sh $<TARGET_FILE:tlsocks> $<TARGET_FILE:tlsocks-connect>
          ${TEST_CERT_DIR})
set_tests_properties(lb.resume PROPERTIES TIMEOUT 180 LABELS lb FIXTURES_REQUIRED tlsocks_certs)
