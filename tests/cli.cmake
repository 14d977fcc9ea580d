# kivoip, the command-line companion: the real program run against simulated devices on
# loopback (127.0.4.x and 127.0.5.x).
ostrel_add_test(test_cli SOURCES test_cli.cpp kivoip_fleet.h LIBS kivoip_sim device Qt6::Core TIMEOUT 300 LABELS cli)
target_compile_definitions(test_cli PRIVATE KIVOIP_PATH="$<TARGET_FILE:kivoip>"
                           NETWORK_FILE_LOCKS_PATH="$<TARGET_FILE:network_file_locks>")
add_dependencies(test_cli kivoip network_file_locks)

# kivoip on a fleet: bad devices among good ones, models, JSON, error shape (127.0.6.x).
ostrel_add_test(test_cli_fleet SOURCES test_cli_fleet.cpp LIBS kivoip_sim Qt6::Core TIMEOUT 300
                LABELS cli)
target_compile_definitions(test_cli_fleet PRIVATE KIVOIP_PATH="$<TARGET_FILE:kivoip>")
add_dependencies(test_cli_fleet kivoip)

# list through a private avahi-daemon.
ostrel_add_network_test(test_cli_list SOURCES test_cli_list.cpp LIBS kivoip_sim Qt6::Core
                        TIMEOUT 180 LABELS cli)
target_compile_definitions(test_cli_list PRIVATE KIVOIP_PATH="$<TARGET_FILE:kivoip>"
                           KIVOIP_SIM_PATH="$<TARGET_FILE:kivoip-sim>")
add_dependencies(test_cli_list kivoip kivoip-sim)

# scan: ranges of loopback addresses with simulated devices and hostile peers (127.0.8.x).
ostrel_add_test(test_cli_scan SOURCES test_cli_scan.cpp LIBS kivoip_sim Qt6::Core LABELS cli)
target_compile_definitions(test_cli_scan PRIVATE KIVOIP_PATH="$<TARGET_FILE:kivoip>"
                           EXPORTER_PATH="$<TARGET_FILE:prometheus-kivoip-exporter>")
add_dependencies(test_cli_scan kivoip prometheus-kivoip-exporter)

# watch through a private avahi-daemon: devices published, stopped, restarted, changed behind
# their back, hostile, and the daemon restarted (192.0.2.120-192.0.2.123); a device followed
# while the daemon is stopped (192.0.2.124).
ostrel_add_network_test(test_cli_watch SOURCES test_cli_watch.cpp monitor_process.h
                        LIBS kivoip_sim Qt6::Core TIMEOUT 300 LABELS cli)
target_compile_definitions(test_cli_watch PRIVATE KIVOIP_PATH="$<TARGET_FILE:kivoip>")
add_dependencies(test_cli_watch kivoip)

# The devices named, looked up by a scripted lookup: all at once, each handed on when ready.
ostrel_add_test(test_cli_targets SOURCES test_cli_targets.cpp LIBS console dnssd_avahi Qt6::Core
                LABELS cli)

# The words of the window, kivoip and the exporter for what the layers below report as values.
ostrel_add_test(test_failure_texts SOURCES test_failure_texts.cpp
                LIBS console ostrel_app exporter dnssd_fake LABELS cli)

# The texts written from the device facts at build time: the shell completions and kivoip(1) name
# every setting and nothing else; the exporter's manual page and --help name every metric family
# declared and no other.
ostrel_add_test(test_generated_texts SOURCES test_generated_texts.cpp
                LIBS device exporter_metric_families Qt6::Core LABELS cli)
target_compile_definitions(test_generated_texts PRIVATE OSTREL_BUILD_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(test_generated_texts ostrel_completion ostrel_compressed
                 prometheus-kivoip-exporter)
