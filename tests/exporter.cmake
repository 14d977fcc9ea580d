# The exporter's HTTP layer against hostile clients, through the real program in a private
# network (exporter on 127.0.29.1, clients from 127.0.29.2 and 127.0.29.10-209).
find_package(ZLIB REQUIRED)
ostrel_add_network_test(test_exporter_http SOURCES test_exporter_http.cpp monitor_process.h
                        LIBS Qt6::Core ZLIB::ZLIB TIMEOUT 300 LABELS exporter)
target_compile_definitions(test_exporter_http PRIVATE KIVOIP_PATH="$<TARGET_FILE:kivoip>")
add_dependencies(test_exporter_http kivoip)
