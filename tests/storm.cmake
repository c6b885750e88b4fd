# Robustness suites whose drivers live in bench/: the abuse storm against the
# tlsocks binary of this build (under the sanitizer build that is where a
# memory fault or leak-like growth shows), once with the default settings and
# once with no-auth and method lists admitted, and the fuzz target's seeds.
if(TLSOCKS_BENCH)
  set(storm_command ${PROJECT_SOURCE_DIR}/bench/storm/run-storm.sh --quick
    --tlsocks $<TARGET_FILE:tlsocks> --storm $<TARGET_FILE:tlsocks-storm> --certs ${TEST_CERT_DIR})
  add_test(NAME storm.abuse COMMAND ${storm_command})
  add_test(NAME storm.abuse_permissive COMMAND ${storm_command} --permissive)
  # Sessions whose lookups hang at a name server that never answers, with
  # good clients beside them.
  add_test(NAME storm.lookups COMMAND ${PROJECT_SOURCE_DIR}/bench/storm/run-lookups.sh --quick
    --tlsocks $<TARGET_FILE:tlsocks> --certs ${TEST_CERT_DIR})
  # They measure the proxy's descriptors and memory: nothing else may run.
  set_tests_properties(storm.abuse storm.abuse_permissive storm.lookups PROPERTIES
    TIMEOUT 300 RUN_SERIAL TRUE)

  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_test(NAME fuzz.seed_corpus COMMAND socks5_fuzz -runs=0 ${PROJECT_SOURCE_DIR}/bench/fuzz/corpus)
  else()
    add_test(NAME fuzz.seed_corpus COMMAND socks5_fuzz_replay ${PROJECT_SOURCE_DIR}/bench/fuzz/corpus)
  endif()
  set_tests_properties(fuzz.seed_corpus PROPERTIES TIMEOUT 60)
endif()
