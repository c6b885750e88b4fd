# Real clients against the real binary: curl through stunnel, Python's
# python-socks, and curl through v2ray, each fetching a file from a loopback
# HTTP server.

# client script: its cases (see the head of each script)
set(client_suites
  "stunnel-curl: method-list method-list-off no-auth no-auth-off refused-reason denied-reason ipv6-address ipv6-address-off"
  "python-socks: method-list method-list-off"
  "v2ray-curl: single-method wrong-password")
foreach(suite IN LISTS client_suites)
  string(REPLACE ":" "" suite "${suite}")
  separate_arguments(suite_parts UNIX_COMMAND "${suite}")
  list(GET suite_parts 0 client)
  list(SUBLIST suite_parts 1 -1 client_cases)
  foreach(client_case IN LISTS client_cases)
    set(name clients.${client}.${client_case})
    add_test(NAME ${name}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/clients/${client}.sh
              $<TARGET_FILE:tlsocks> ${TEST_CERT_DIR} ${client_case})
    set_tests_properties(${name} PROPERTIES
      TIMEOUT 120 LABELS clients FIXTURES_REQUIRED tlsocks_certs)
  endforeach()
endforeach()

# Plain SOCKS5 clients through tlsocks-connect to the proxy.
foreach(client_case curl proxychains chromium wrong-pin link terminal)
  set(name clients.connect.${client_case})
  add_test(NAME ${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/clients/connect.sh
            $<TARGET_FILE:tlsocks> $<TARGET_FILE:tlsocks-connect> ${TEST_CERT_DIR} ${client_case})
  set_tests_properties(${name} PROPERTIES TIMEOUT 180 LABELS clients FIXTURES_REQUIRED tlsocks_certs)
endforeach()

# UDP ASSOCIATE: a SOCKS5 UDP client asks a loopback DNS server at the relay
# port, through tlsocks-connect (inside TLS), and of a proxy without --udp;
# dig asks it through v2ray, to tlsocks-connect and to the relay port.
foreach(client_case relay-port in-stream off)
  set(name clients.udp.${client_case})
  add_test(NAME ${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/clients/udp.sh
            $<TARGET_FILE:tlsocks> $<TARGET_FILE:tlsocks-connect> ${TEST_CERT_DIR} ${client_case})
  set_tests_properties(${name} PROPERTIES TIMEOUT 30 LABELS clients FIXTURES_REQUIRED tlsocks_certs)
endforeach()
foreach(client_case in-stream relay-port)
  set(name clients.udp.v2ray-dig.${client_case})
  add_test(NAME ${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/clients/v2ray-dig.sh
            $<TARGET_FILE:tlsocks> $<TARGET_FILE:tlsocks-connect> ${TEST_CERT_DIR} ${client_case})
  set_tests_properties(${name} PROPERTIES TIMEOUT 40 LABELS clients FIXTURES_REQUIRED tlsocks_certs)
endforeach()

# Headless Firefox through tlsocks-connect, with the README's settings.
add_test(NAME clients.firefox
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/clients/firefox.sh
          $<TARGET_FILE:tlsocks> $<TARGET_FILE:tlsocks-connect> ${TEST_CERT_DIR})
set_tests_properties(clients.firefox PROPERTIES TIMEOUT 180 LABELS clients FIXTURES_REQUIRED tlsocks_certs)

# Clients that show a client certificate (s_client, stunnel, python-socks,
# tlsocks-connect), the login by certificate, and the recipe of
# docs/operating.md.
foreach(client_case s_client stunnel-curl python-socks connect login-by-certificate recipe)
  set(name clients.client-certs.${client_case})
  add_test(NAME ${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/clients/client-certs.sh
            $<TARGET_FILE:tlsocks> $<TARGET_FILE:tlsocks-connect> ${TEST_CERT_DIR} ${client_case})
  set_tests_properties(${name} PROPERTIES TIMEOUT 180 LABELS clients FIXTURES_REQUIRED tlsocks_certs)
endforeach()

# The proxy port shared with a website: nginx behind --fallback and
# --pass-sni, with Chromium, curl, s_client and tlsocks-connect at that port.
foreach(client_case header-v1 header-v2 backend-down)
  set(name clients.port-443.${client_case})
  add_test(NAME ${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/clients/port-443.sh
            $<TARGET_FILE:tlsocks> $<TARGET_FILE:tlsocks-connect> ${TEST_CERT_DIR} ${client_case})
  set_tests_properties(${name} PROPERTIES TIMEOUT 180 LABELS clients FIXTURES_REQUIRED tlsocks_certs)
endforeach()

# The demo command of the README, with the client commands it prints. It
# builds a binary of its own (build-demo/ in the source folder): once, in the
# normal build's run only, with nothing else running beside the build.
if(NOT TLSOCKS_SANITIZE)
  add_test(NAME clients.demo COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/clients/demo.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(clients.demo PROPERTIES TIMEOUT 600 LABELS clients RUN_SERIAL TRUE)
endif()
