# The guides against the sources and the programs (scripts/check-docs): every block that shows a
# file is that file, every relative link leads somewhere, and every sample of kivoip's output is
# what kivoip prints, run again among the demo's simulated microphones in a private network of
# its own (192.0.2.20-192.0.2.25). The alert rules the monitoring guide shows, checked and unit
# tested by promtool; its web configuration is the one tests/test_exporter.cpp serves with.
add_test(NAME docs_files COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-docs files)
add_test(NAME docs_output COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-docs output ${PROJECT_BINARY_DIR})
set_tests_properties(docs_files PROPERTIES LABELS docs)
set_tests_properties(docs_output PROPERTIES LABELS "docs;network" SKIP_RETURN_CODE 77 TIMEOUT 300)
find_program(OSTREL_PROMTOOL promtool)
if(OSTREL_PROMTOOL)
  set(ostrel_rules ${PROJECT_SOURCE_DIR}/docs/prometheus/rules)
  add_test(NAME docs_alert_rules COMMAND ${OSTREL_PROMTOOL} check rules ${ostrel_rules}/kivoip-alerts.yml)
  add_test(NAME docs_alert_rules_behave COMMAND ${OSTREL_PROMTOOL} test rules ${ostrel_rules}/kivoip-alerts.test.yml)
  set_tests_properties(docs_alert_rules docs_alert_rules_behave PROPERTIES LABELS docs)
endif()
