# tlsocks-connect's command line: its listening rules, refused options and
# its usage text; and tlsocks --print-pin, whose output it takes.

set(connect $<TARGET_FILE:tlsocks-connect>)
set(connect_see_help " \\(see tlsocks-connect --help\\)")
set(to_server --server 127.0.0.1:8043 --pin sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=)

# Listening beyond loopback takes an explicit option and a local login; the
# refusal comes before anything is opened.
set(connect_refusals
  "non_loopback|--listen 0.0.0.0:1080|Exception: --listen 0.0.0.0:1080: not a loopback address, .+ add --allow-non-loopback .+${connect_see_help}"
  "non_loopback_v6|--listen [::]:1080|Exception: --listen \\[::\\]:1080: not a loopback address, .+${connect_see_help}"
  "non_loopback_no_login|--listen 192.0.2.1:1080 --allow-non-loopback|Exception: --listen 192.0.2.1:1080: a non-loopback address needs a local login, .+${connect_see_help}"
  "local_user_alone|--local-user bob|Exception: --local-user and --local-password-file go together${connect_see_help}"
  "bad_pin|--pin sha256:abc|Exception: --pin 'sha256:abc': expected sha256: and 44 base64 characters, .+${connect_see_help}"
  "abbreviation|--pass s3cret|Exception: unknown option '--pass'${connect_see_help}"
  "bad_server|--server example.org|Exception: --server 'example.org': no port, expected HOST:PORT${connect_see_help}"
  "unbracketed_v6|--server ::1:8043|Exception: --server '::1:8043': an IPv6 address must be written in brackets, .+"
  "missing_ca|--ca missing.pem|Exception: --ca 'missing.pem': No such file or directory"
  # A client certificate: both files or neither, each readable, the key the
  # certificate's and not under a pass phrase (never asked for).
  "cert_alone|--cert client.crt|Exception: --cert needs --key${connect_see_help}"
  "key_alone|--key client.key|Exception: --key needs --cert${connect_see_help}"
  "missing_cert|--cert missing.crt --key missing.key|Exception: --cert 'missing.crt': No such file or directory"
  "missing_key|--cert ${certs}/server.crt --key missing.key|Exception: --key 'missing.key': No such file or directory"
  "key_of_another_cert|--cert ${certs}/server.crt --key ${certs}/issued.key|Exception: --key '.+/issued.key': not the key of the certificate of --cert '.+'"
  "not_a_cert|--cert ${certs}/server.key --key ${certs}/server.key|Exception: --cert '.+/server.key': no PEM certificate"
  "encrypted_key|--cert ${certs}/server.crt --key ${certs}/encrypted.key|Exception: --key '.+/encrypted.key': the key is under a pass phrase, .+ unencrypted"
  "print_certificate_alone|--print-certificate|Exception: --print-certificate needs --cert FILE${connect_see_help}")
foreach(entry IN LISTS connect_refusals)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 case_name)
  list(GET fields 1 case_args)
  list(GET fields 2 case_stderr)
  separate_arguments(case_args UNIX_COMMAND "${case_args}")
  cli_case(connect.${case_name} 1 - "${case_stderr}" @empty ${credentials} ${connect} ${to_server} ${case_args})
endforeach()
cli_case(connect.no_server 1 - "Exception: no server: use --server HOST:PORT${connect_see_help}" @empty
  ${credentials} ${connect})
cli_case(connect.no_password 1 - "Exception: no password: .+" @empty TLSOCKS_USER=alice ${connect} ${to_server})

# A LINK in place of --server, --pin and --user: beside any of them, with a
# password in it (never shown), or malformed, it is refused; without a
# password file, off a terminal, there is no password.
set(link "tlsocks://alice@127.0.0.1:8043/?pin=sha256%3A47DEQpj8HBSa%2B%2FTImW%2B5JCeuQeRkm5NMpJWZG3hSuFU%3D")
set(link_refusals
  "link_beside_server|${link} --server 127.0.0.1:8043|Exception: LINK 'tlsocks://alice@127.0.0.1:8043/.+': it names the server, the pins and the user, so --server cannot go beside it${connect_see_help}"
  "link_beside_user|--user bob ${link}|Exception: LINK '.+': .+, so --user cannot go beside it${connect_see_help}"
  "link_password|tlsocks://alice:s3cret@h:8043/?pin=x|Exception: LINK 'tlsocks://alice:\\.\\.\\.@h:8043/\\?pin=x': a link must not carry a password, only USER@${connect_see_help}"
  "link_bad_port|tlsocks://alice@h:0/?pin=x|Exception: LINK 'tlsocks://alice@h:0/\\?pin=x': the port must be a number from 1 to 65535${connect_see_help}"
  "link_scheme|https://alice@h:8043/|Exception: LINK 'https://alice@h:8043/': not a tlsocks:// link${connect_see_help}"
  "link_no_password|${link}|Exception: no password: use --password-file FILE, set TLSOCKS_PASSWORD or run on a terminal, where it is asked for")
foreach(entry IN LISTS link_refusals)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 case_name)
  list(GET fields 1 case_args)
  list(GET fields 2 case_stderr)
  separate_arguments(case_args UNIX_COMMAND "${case_args}")
  cli_case(connect.${case_name} 1 - "${case_stderr}" @empty ${connect} ${case_args})
endforeach()

# --print-certificate: the three lines, as openssl sees each certificate; it
# needs neither a server nor a login.
add_test(NAME cli.connect_print_certificate
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli/print-certificate.sh ${connect} ${certs})
set_tests_properties(cli.connect_print_certificate PROPERTIES TIMEOUT 60 FIXTURES_REQUIRED tlsocks_certs)
cli_case(connect.print_certificate_missing 1 - "Exception: certificate 'missing.crt': No such file or directory"
  @empty ${connect} --print-certificate --cert missing.crt)

add_test(NAME cli.connect_help_lists_options
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli/help.sh ${connect}
          ${PROJECT_SOURCE_DIR}/docs/tlsocks-connect.1 ${PROJECT_SOURCE_DIR}/src/connect/ConnectCommandLine.cpp)
set_tests_properties(cli.connect_help_lists_options PROPERTIES TIMEOUT 60)

# The pin of the server's own certificate, as openssl computes it; it needs
# no credentials.
add_test(NAME cli.print_pin COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli/print-pin.sh ${tlsocks} ${certs})
set_tests_properties(cli.print_pin PROPERTIES TIMEOUT 60 FIXTURES_REQUIRED tlsocks_certs)
cli_case(print_pin.missing_cert 1 - "Exception: certificate 'server.crt': No such file or directory" @empty
  ${tlsocks} --print-pin)

# --print-link: the server as clients reach it, the pin and the user name,
# and no password; it needs only the user name.
cli_case(print_link.good 0
  "tlsocks://alice@proxy\\.example\\.org:8043/\\?pin=sha256%3A[A-Za-z0-9%]{44,}" - @empty
  TLSOCKS_USER=alice ${tlsocks} --print-link proxy.example.org --cert ${certs}/server.crt)
cli_case(print_link.ipv6_port 0
  "tlsocks://b%20b@\\[2001:db8::1\\]:443/\\?pin=sha256%3A[A-Za-z0-9%]{44,}" - @empty
  ${tlsocks} --print-link [2001:db8::1]:443 --user "b b" --cert ${certs}/server.crt)
cli_case(print_link.no_user 1 -
  "Exception: --print-link needs a user name: use --user NAME or set TLSOCKS_USER${see_help}" @empty TLSOCKS_PASSWORD=secret ${tlsocks} --print-link proxy.example.org --cert ${certs}/server.crt)
cli_case(print_link.missing_cert 1 - "Exception: certificate 'server.crt': No such file or directory" @empty
  TLSOCKS_USER=alice ${tlsocks} --print-link proxy.example.org)
