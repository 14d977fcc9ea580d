# prometheus-kivoip-exporter through the real program in private networks: checked by promtool
# and scraped by a real Prometheus server (devices 192.0.2.130-192.0.2.132, exporter and server on
# 127.0.28.1, the network's own loopback), and scraped while the daemon is stopped (192.0.2.133);
# over TLS with basic authentication by Prometheus, and refusing unusable web configurations; its HTTP layer against hostile clients (exporter on
# 127.0.29.1, clients from 127.0.29.2 and 127.0.29.10-209).
find_package(Qt6 REQUIRED COMPONENTS Network)
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
ostrel_add_network_test(test_exporter SOURCES test_exporter.cpp monitor_process.h
                        LIBS kivoip_sim Qt6::Network PkgConfig::LIBCRYPT TIMEOUT 300
                        LABELS exporter)
ostrel_add_network_test(test_exporter_http SOURCES test_exporter_http.cpp monitor_process.h
                        LIBS Qt6::Core ZLIB::ZLIB TIMEOUT 300 LABELS exporter)
foreach(test test_exporter test_exporter_http)
  target_compile_definitions(${test} PRIVATE
                             EXPORTER_PATH="$<TARGET_FILE:prometheus-kivoip-exporter>")
  add_dependencies(${test} prometheus-kivoip-exporter)
endforeach()
