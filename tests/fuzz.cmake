# A short smoke run of every libFuzzer target (scripts/fuzz 10) when clang is installed; it
# builds and uses its own clang build (build/fuzz) and leaves this build alone.
find_program(OSTREL_CLANGXX clang++)
if(OSTREL_CLANGXX)
  add_test(NAME fuzz_smoke COMMAND ${PROJECT_SOURCE_DIR}/scripts/fuzz 10)
  set_tests_properties(fuzz_smoke PROPERTIES TIMEOUT 900 LABELS "fuzz"
                       ENVIRONMENT "OSTREL_NO_LOCK=1;OSTREL_FUZZ_BUILD=${CMAKE_BINARY_DIR}/fuzz-smoke")
endif()
