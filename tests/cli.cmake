# The command line of the binary: the configuration check, refused options
# and the usage text.

# cli_case(NAME STATUS STDOUT STDERR DIR ARGS...): runs the binary with ARGS
# through "env" (so ARGS may begin with NAME=VALUE settings) in DIR ("@empty"
# for an empty folder) and checks the exit status and that each output is
# one line matching its pattern, or nothing ("-").
function(cli_case name status stdout stderr dir)
  add_test(NAME cli.${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli/expect.sh ${status} ${stdout} ${stderr} ${dir}
            -- env ${ARGN})
  set_tests_properties(cli.${name} PROPERTIES TIMEOUT 30 FIXTURES_REQUIRED tlsocks_certs)
endfunction()

set(tlsocks $<TARGET_FILE:tlsocks>)
set(credentials TLSOCKS_USER=alice TLSOCKS_PASSWORD=secret)
set(certs ${TEST_CERT_DIR})
set(all_files --cert ${certs}/server.crt --key ${certs}/server.key --dh ${certs}/dh2048.pem)
set(good "tlsocks: configuration is good")
set(see_help " \\(see tlsocks --help\\)")

# --check: good files, from the working directory or named, and each file
# that cannot be loaded; the check never listens, so it ends by itself.
cli_case(check.good_working_directory 0 ${good} - ${certs} ${credentials} ${tlsocks} --check)
cli_case(check.good_named_files 0 ${good} - @empty ${credentials} ${tlsocks} --check ${all_files})
cli_case(check.missing_cert 1 - "Exception: use_certificate_chain_file: .+" @empty
  ${credentials} ${tlsocks} --check)
cli_case(check.encrypted_key 1 - "Exception: use_private_key_file: .+" ${certs}
  ${credentials} ${tlsocks} --check --key encrypted.key)
cli_case(check.missing_dh 1 - "Exception: use_tmp_dh_file: .+" ${certs}
  ${credentials} ${tlsocks} --check --dh missing.pem)
cli_case(check.no_password 1 - "Exception: no password: .+" ${certs}
  TLSOCKS_USER=alice ${tlsocks} --check)
cli_case(check.missing_password_file 1 - "Exception: password file 'missing': .+" ${certs}
  TLSOCKS_USER=alice ${tlsocks} --check --password-file missing)

# A bad option: one line on standard error that names it and points to
# --help, status 1. Run in an empty folder with good credentials, so a bad
# option that slipped through would fail on the missing certificate instead
# of serving.
set(bad_options
  "unknown|--bogus|Exception: unknown option '--bogus'${see_help}"
  # Abbreviations are refused, and the would-be password is not echoed.
  "abbreviation|--pass s3cret|Exception: unknown option '--pass'${see_help}"
  "short|-x|Exception: unknown option '-x'${see_help}"
  "missing_value|--user|Exception: option '--user' needs an argument${see_help}"
  "value_on_flag|--allow-no-auth=yes|Exception: option '--allow-no-auth' takes no value${see_help}"
  "bad_listen|--listen 127.0.0.1|Exception: --listen '127.0.0.1': .+${see_help}"
  "bad_name_server|--name-server ns.example|Exception: --name-server 'ns.example': .+${see_help}"
  "stray_argument|extra|Exception: unexpected argument 'extra'${see_help}")
foreach(entry IN LISTS bad_options)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 case_name)
  list(GET fields 1 case_args)
  list(GET fields 2 case_stderr)
  separate_arguments(case_args UNIX_COMMAND "${case_args}")
  cli_case(bad_option.${case_name} 1 - "${case_stderr}" @empty ${credentials} ${tlsocks} ${case_args})
endforeach()

# --help, the manual page and the option table agree; defaults and the
# environment variables are shown.
add_test(NAME cli.help_lists_options
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli/help.sh $<TARGET_FILE:tlsocks>
          ${PROJECT_SOURCE_DIR}/docs/tlsocks.8 ${PROJECT_SOURCE_DIR}/src/app/CommandLine.cpp)
set_tests_properties(cli.help_lists_options PROPERTIES TIMEOUT 60)

# Users files: --hash-password's line is taken, bad files are refused.
add_test(NAME cli.users_file COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli/users.sh ${tlsocks} ${certs})
set_tests_properties(cli.users_file PROPERTIES TIMEOUT 60 FIXTURES_REQUIRED tlsocks_certs)
