ostrel_add_test(test_discovery_engine SOURCES test_discovery_engine.cpp
                LIBS discovery dnssd_fake ostrel_app)
# The service watch of watch and the exporter, against the same scripted back end.
ostrel_add_test(test_service_watch SOURCES test_service_watch.cpp LIBS discovery dnssd_fake)

# The window's discovery through a real avahi-daemon.
ostrel_add_network_test(test_discovery_e2e SOURCES test_discovery_e2e.cpp
                        LIBS ostrel_app dnssd_avahi kivoip_sim TIMEOUT 600 LABELS discovery)
target_compile_definitions(test_discovery_e2e PRIVATE KIVOIP_PATH="$<TARGET_FILE:kivoip>"
                           SITE_DNS_PATH="${CMAKE_CURRENT_SOURCE_DIR}/site-dns")
add_dependencies(test_discovery_e2e kivoip)
