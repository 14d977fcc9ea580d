# prometheus-kivoip-exporter through the real program in private networks: checked by promtool
# and scraped by a real Prometheus server (devices 192.0.2.130-192.0.2.132, exporter and server on
# 127.0.28.1, the network's own loopback), and scraped while the daemon is stopped (192.0.2.133);
# over TLS with basic authentication by Prometheus; a table of web configurations served to curl
# clients of each TLS version, suite, curve and client certificate (made with openssl), a renewed
# certificate served without a restart, and the web configurations it and promtool refuse; its
# HTTP layer against hostile clients (exporter on 127.0.29.1, clients from 127.0.29.2-3 and
# 127.0.29.10-209, probes of silent 192.0.2.150-249, the device it polls on 127.0.29.4); /probe
# and /sd, with a real Prometheus server run from the documented configurations and one of its
# own (exporter and server on 127.0.30.1, devices 192.0.2.140-192.0.2.144, silent
# 192.0.2.150-209, a DNS server that never answers on 127.0.30.53, and the site DNS's
# 198.51.100.51-52).
find_package(Qt6 REQUIRED COMPONENTS Network)
find_package(ZLIB REQUIRED)
ostrel_add_network_test(test_exporter SOURCES test_exporter.cpp monitor_process.h
                        LIBS kivoip_sim Qt6::Network TIMEOUT 300 LABELS exporter)
# It serves with the web configuration the monitoring guide shows.
target_compile_definitions(test_exporter PRIVATE
                           WEB_CONFIG_EXAMPLE="${PROJECT_SOURCE_DIR}/docs/prometheus/web/web-config.yml")
ostrel_add_network_test(test_exporter_http SOURCES test_exporter_http.cpp monitor_process.h
                        LIBS kivoip_sim Qt6::Core ZLIB::ZLIB TIMEOUT 300 LABELS exporter)
ostrel_add_network_test(test_exporter_probe SOURCES test_exporter_probe.cpp prometheus_rig.h
                        LIBS kivoip_sim Qt6::Network TIMEOUT 300 LABELS exporter)
target_compile_definitions(test_exporter_probe PRIVATE
                           PROMETHEUS_DOCS_DIR="${PROJECT_SOURCE_DIR}/docs/prometheus"
                           SITE_DNS_PATH="${CMAKE_CURRENT_SOURCE_DIR}/site-dns")
# The Prometheus configurations the README and the manual page show, as promtool reads them.
find_program(OSTREL_PROMTOOL promtool)
if(OSTREL_PROMTOOL)
  file(GLOB ostrel_prometheus_configs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/prometheus/*.yml)
  add_test(NAME prometheus_configs COMMAND ${OSTREL_PROMTOOL} check config ${ostrel_prometheus_configs})
  set_tests_properties(prometheus_configs PROPERTIES LABELS exporter)
endif()
foreach(test test_exporter test_exporter_http test_exporter_probe)
  target_compile_definitions(${test} PRIVATE
                             EXPORTER_PATH="$<TARGET_FILE:prometheus-kivoip-exporter>")
  add_dependencies(${test} prometheus-kivoip-exporter)
endforeach()
